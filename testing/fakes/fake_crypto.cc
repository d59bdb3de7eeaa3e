#include "testing/fakes/fake_crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace qv::test {
namespace {

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string fakeX25519Public(const std::string& privateKey) {
  std::unique_ptr<EVP_PKEY, OpenSslFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey), privateKey.size()));
  unsigned char out[32];
  std::size_t length = sizeof out;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out, &length) != 1) throw std::runtime_error("fake X25519");
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string fakeX25519Agree(const std::string& privateKey, const std::string& peerPublicKey) {
  std::unique_ptr<EVP_PKEY, OpenSslFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytesOf(privateKey), privateKey.size()));
  std::unique_ptr<EVP_PKEY, OpenSslFree> other(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytesOf(peerPublicKey), peerPublicKey.size()));
  if (!own || !other) throw std::runtime_error("fake X25519 keys");
  std::unique_ptr<EVP_PKEY_CTX, OpenSslFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  unsigned char out[32];
  std::size_t length = sizeof out;
  if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), other.get()) != 1 ||
      EVP_PKEY_derive(context.get(), out, &length) != 1) {
    throw std::runtime_error("fake X25519 agreement");
  }
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string fakeHkdfSha256(const std::string& secret, const std::string& salt, const std::string& info) {
  std::unique_ptr<EVP_PKEY_CTX, OpenSslFree> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  unsigned char out[32];
  std::size_t length = sizeof out;
  if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytesOf(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), bytesOf(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), bytesOf(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), out, &length) != 1) {
    throw std::runtime_error("fake HKDF");
  }
  return std::string(reinterpret_cast<char*>(out), length);
}

std::string fakeGcmSeal(const std::string& key, const std::string& nonce, const std::string& plaintext,
                        const std::string& aad) {
  std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree> context(EVP_CIPHER_CTX_new());
  std::vector<unsigned char> out(plaintext.size() + 16);
  unsigned char tag[16];
  int length = 0;
  int final = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytesOf(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &length, bytesOf(plaintext), static_cast<int>(plaintext.size())) !=
          1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + length, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
    throw std::runtime_error("fake AES-GCM");
  }
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(length + final)) +
         std::string(reinterpret_cast<char*>(tag), 16);
}

}  // namespace qv::test
