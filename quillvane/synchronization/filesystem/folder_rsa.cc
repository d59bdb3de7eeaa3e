#include "quillvane/synchronization/filesystem/folder_rsa.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "quillvane_crypto/bytes.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace {

constexpr std::size_t kModulusBytes = 256;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

[[noreturn]] void fail(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char detail[256];
    ERR_error_string_n(code, detail, sizeof detail);
    text += ": ";
    text += detail;
  }
  throw schema::SyncEncryptionException(text);
}

std::string pemOf(Key& key, bool isPrivate) {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  int ok = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio.get(), key.get());
  if (!bio || ok != 1) fail("PEM encoding");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(size));
  while (!pem.empty() && pem.back() == '\n') pem.pop_back();
  if (isPrivate) crypto::secureZero(data, static_cast<std::size_t>(size));
  return pem;
}

Key readPem(std::string_view pem, bool isPrivate) {
  // The stored texts end without a line break; the reader wants one.
  std::string text(pem);
  text.push_back('\n');
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  EVP_PKEY* raw = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (isPrivate) crypto::secureZero(text.data(), text.size());
  Key key(raw, &EVP_PKEY_free);
  if (!key) fail(isPrivate ? "Invalid private key" : "Invalid public key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(key.get()) != int(kModulusBytes)) {
    throw schema::SyncEncryptionException("Not an RSA-2048 key");
  }
  return key;
}

crypto::SecretBytes rawRsa(Key& key, bool encrypt, const crypto::SecretBytes& block) {
  KeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!context) fail("RSA context");
  if ((encrypt ? EVP_PKEY_encrypt_init(context.get()) : EVP_PKEY_decrypt_init(context.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1) {
    fail("RSA set-up");
  }
  crypto::SecretBytes out(kModulusBytes);
  std::size_t size = out.size();
  int ok = encrypt ? EVP_PKEY_encrypt(context.get(), out.data(), &size, block.data(), block.size())
                   : EVP_PKEY_decrypt(context.get(), out.data(), &size, block.data(), block.size());
  if (ok != 1) fail(encrypt ? "RSA encryption" : "RSA decryption");
  out.resize(size);
  return out;
}

}  // namespace

AsymmetricKeyPair generateAsymmetricKey() {
  KeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), &EVP_PKEY_CTX_free);
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) != 1) {
    fail("RSA key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(context.get(), &raw) != 1) fail("RSA key generation");
  Key key(raw, &EVP_PKEY_free);
  return {pemOf(key, false), pemOf(key, true)};
}

std::string encryptAsymmetric(std::string_view publicPem, std::string_view text) {
  Key key = readPem(publicPem, false);
  if (text.size() > kModulusBytes) throw schema::SyncEncryptionException("Message too long for RSA key");
  crypto::SecretBytes block(kModulusBytes, 0);
  std::copy(text.begin(), text.end(), block.end() - static_cast<std::ptrdiff_t>(text.size()));
  crypto::SecretBytes cipher = rawRsa(key, true, block);
  // Left-pad to the modulus size: the peers read exactly 256 codes.
  std::string out(kModulusBytes - cipher.size(), '\0');
  out.append(cipher.begin(), cipher.end());
  return out;
}

std::string decryptAsymmetric(std::string_view privatePem, std::string_view text) {
  if (text.size() != kModulusBytes) {
    throw schema::SyncEncryptionException("RSA ciphertext must be 256 bytes, not " + std::to_string(text.size()));
  }
  Key key = readPem(privatePem, true);
  crypto::SecretBytes block(text.begin(), text.end());
  // OpenSSL refuses a value at or above the modulus ("data too large for modulus").
  crypto::SecretBytes plain = rawRsa(key, false, block);
  auto first = std::find_if(plain.begin(), plain.end(), [](std::uint8_t byte) { return byte != 0; });
  return std::string(first, plain.end());
}

}  // namespace qv::folder
