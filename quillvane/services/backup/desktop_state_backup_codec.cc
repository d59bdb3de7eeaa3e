#include "quillvane/services/backup/desktop_state_backup_codec.h"

#include <openssl/evp.h>

#include "base/async/background.h"

#include "quillvane/services/backup/backup_errors.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/base64.h"

namespace qv::backup {
namespace {

constexpr std::size_t kSaltLength = 16;

crypto::SecretKey deriveKey(std::string_view passphrase, crypto::ByteView salt, std::int64_t iterations) {
  crypto::SecretBytes key(crypto::kAesKeyLength);
  const int ok = PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                   static_cast<int>(key.size()), key.data());
  if (ok != 1) throw crypto::CryptoError("PBKDF2 key derivation failed");
  return crypto::SecretKey(std::move(key));
}

std::string encode(crypto::ByteView bytes) { return schema::base64Encode(crypto::asText(bytes)); }

crypto::Bytes decode(const std::string& text, const char* member, std::size_t expectedLength) {
  std::string bytes;
  try {
    bytes = schema::base64Decode(text);
  } catch (const std::exception&) {
    throw BackupFormatError(std::string("Backup member \"") + member + "\" is not base64");
  }
  if (expectedLength != 0 && bytes.size() != expectedLength) {
    throw BackupFormatError(std::string("Backup member \"") + member + "\" must hold " +
                            std::to_string(expectedLength) + " bytes");
  }
  auto view = crypto::asBytes(bytes);
  return crypto::Bytes(view.begin(), view.end());
}

}  // namespace

std::string DesktopStateBackupCodec::encrypt(std::string_view passphrase,
                                             const DesktopStateBackupPayload& payload) const {
  if (passphrase.empty()) throw crypto::ArgumentError("passphrase", "Must not be empty", "\"\"");
  // What the reader would refuse is never written: the same checks first.
  const OrderedJson document = payload.toJson();
  try {
    DesktopStateBackupPayload::fromJson(document);
  } catch (const BackupFormatError& error) {
    throw BackupFormatError(std::string("Refusing to write a backup that could not be read back: ") + error.what());
  } catch (const BackupTypeError& error) {
    throw BackupTypeError(std::string("Refusing to write a backup that could not be read back: ") + error.what());
  }
  SecretText plaintext;
  try {
    nlohmann::detail::output_adapter<char, SecretText> output(plaintext);
    nlohmann::detail::serializer<OrderedJson> writer(output, ' ');
    writer.dump(document, false, false, 0);
  } catch (const nlohmann::json::type_error&) {
    throw BackupFormatError("Refusing to write a backup with text that is not valid UTF-8");
  }
  const crypto::Bytes salt = random_.nextBytes(kSaltLength);
  const crypto::Bytes nonce = random_.nextBytes(crypto::kGcmNonceLength);
  const crypto::SecretKey key = deriveKey(passphrase, salt, kBackupIterations);
  const crypto::Bytes sealed = crypto::aes256GcmSeal(key, nonce, crypto::asBytes(plaintext), {});
  const std::size_t cipherLength = sealed.size() - crypto::kGcmTagLength;

  EncryptedDesktopStateBackup envelope;
  envelope.createdAtUtc = payload.createdAtUtc;
  envelope.saltBase64 = encode(salt);
  envelope.nonceBase64 = encode(nonce);
  envelope.macBase64 = encode(crypto::ByteView(sealed).subspan(cipherLength));
  envelope.ciphertextBase64 = encode(crypto::ByteView(sealed).first(cipherLength));
  return envelope.toJson().dump(2);
}

DesktopStateBackupPayload DesktopStateBackupCodec::decrypt(std::string_view envelopeText,
                                                           std::string_view passphrase) const {
  const OrderedJson json = OrderedJson::parse(envelopeText, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw BackupFormatError("Not a Quillvane desktop-state backup");
  const EncryptedDesktopStateBackup envelope = EncryptedDesktopStateBackup::fromJson(json);
  if (envelope.kdf != kBackupKdf) throw BackupFormatError("Unsupported backup KDF: " + envelope.kdf);
  if (envelope.iterations < kMinBackupIterations || envelope.iterations > kMaxBackupIterations) {
    throw BackupFormatError("Unsupported backup iteration count: " + std::to_string(envelope.iterations));
  }

  const crypto::Bytes salt = decode(envelope.saltBase64, "salt_base64", kSaltLength);
  const crypto::Bytes nonce = decode(envelope.nonceBase64, "nonce_base64", crypto::kGcmNonceLength);
  crypto::Bytes sealed = decode(envelope.ciphertextBase64, "ciphertext_base64", 0);
  const crypto::Bytes tag = decode(envelope.macBase64, "mac_base64", crypto::kGcmTagLength);
  sealed.insert(sealed.end(), tag.begin(), tag.end());

  const crypto::SecretKey key = deriveKey(passphrase, salt, envelope.iterations);
  const crypto::SecretBytes plaintext = crypto::aes256GcmOpen(key, nonce, sealed, {});
  const OrderedJson payload = OrderedJson::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) throw BackupFormatError("Backup payload must be a JSON object");
  return DesktopStateBackupPayload::fromJson(payload);
}

Task<std::string> DesktopStateBackupCodec::encryptInBackground(SecretText passphrase,
                                                              DesktopStateBackupPayload payload) const {
  auto work = [this, passphrase = std::move(passphrase), payload = std::move(payload)] {
    return encrypt(std::string_view(passphrase.data(), passphrase.size()), payload);
  };
  co_return co_await runInBackground(std::move(work));
}

Task<DesktopStateBackupPayload> DesktopStateBackupCodec::decryptInBackground(std::string envelopeText,
                                                                            SecretText passphrase) const {
  auto work = [this, envelopeText = std::move(envelopeText), passphrase = std::move(passphrase)] {
    return decrypt(envelopeText, std::string_view(passphrase.data(), passphrase.size()));
  };
  co_return co_await runInBackground(std::move(work));
}

}  // namespace qv::backup
