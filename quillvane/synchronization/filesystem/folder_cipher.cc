#include "quillvane/synchronization/filesystem/folder_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace {

constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kCipherKeyBytes = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

crypto::SecretBytes decodePart(std::string_view text) {
  try {
    crypto::Bytes bytes = crypto::base64UrlDecode(text);
    crypto::SecretBytes secret(bytes.begin(), bytes.end());
    crypto::secureZero(bytes.data(), bytes.size());
    return secret;
  } catch (const std::exception& error) {
    throw schema::SyncDataFormatException(error.what());
  }
}

void requireKeySize(std::size_t size) {
  if (size != kCipherKeyBytes) throw schema::SyncEncryptionException("Invalid key length " + std::to_string(size));
}

std::string runCipher(bool encrypt, crypto::ByteView key, crypto::ByteView iv, crypto::ByteView input) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw schema::SyncEncryptionException(openSslError("cipher context"));
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    throw schema::SyncEncryptionException(openSslError("cipher set-up"));
  }
  std::string out(input.size() + kIvBytes, '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (EVP_CipherUpdate(context.get(), cursor, &written, input.data(), static_cast<int>(input.size())) != 1) {
    throw schema::SyncEncryptionException(openSslError("cipher"));
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(context.get(), cursor + written, &tail) != 1) {
    throw schema::SyncEncryptionException(openSslError(encrypt ? "cipher" : "Invalid or corrupted pad block"));
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

std::string base64UrlPadded(crypto::ByteView bytes) {
  std::string text = crypto::b64UrlNoPad(bytes);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

std::string encryptSymmetric(std::string_view keyText, std::string_view plainText) {
  crypto::Bytes iv(kIvBytes);
  crypto::SecureRandom::instance().fill(iv);
  return encryptSymmetricWithIv(keyText, plainText, iv);
}

std::string encryptSymmetricWithIv(std::string_view keyText, std::string_view plainText, crypto::ByteView iv) {
  crypto::SecretBytes key;
  try {
    crypto::Bytes decoded = crypto::base64UrlDecode(keyText);
    key.assign(decoded.begin(), decoded.end());
    crypto::secureZero(decoded.data(), decoded.size());
  } catch (const std::exception& error) {
    throw schema::SyncEncryptionException(error.what());
  }
  requireKeySize(key.size());
  if (iv.size() != kIvBytes) throw schema::SyncEncryptionException("Invalid IV length " + std::to_string(iv.size()));
  std::string cipher = runCipher(true, key, iv, crypto::asBytes(plainText));
  return base64UrlPadded(iv) + ":" + base64UrlPadded(crypto::asBytes(cipher));
}

std::string decryptSymmetric(std::string_view keyText, std::string_view fileText) {
  std::size_t colon = fileText.find(':');
  if (colon == std::string_view::npos) throw schema::SyncDataFormatException("Missing IV separator");
  std::string_view ivText = fileText.substr(0, colon);
  std::string_view rest = fileText.substr(colon + 1);
  std::string_view cipherText = rest.substr(0, rest.find(':'));
  crypto::SecretBytes iv = decodePart(ivText);
  crypto::SecretBytes cipher = decodePart(cipherText);
  crypto::SecretBytes key = decodePart(keyText);
  requireKeySize(key.size());
  if (iv.size() != kIvBytes) throw schema::SyncEncryptionException("Invalid IV length " + std::to_string(iv.size()));
  if (cipher.empty() || cipher.size() % kIvBytes != 0) {
    throw schema::SyncEncryptionException("Ciphertext is not a whole number of blocks");
  }
  std::string plain = runCipher(false, key, iv, cipher);
  try {
    schema::requireUtf8(plain);
  } catch (const std::exception& error) {
    throw schema::SyncEncryptionException(error.what());
  }
  return plain;
}

}  // namespace qv::folder
