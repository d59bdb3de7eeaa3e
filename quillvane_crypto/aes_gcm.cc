#include "quillvane_crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

void checkArguments(const SecretKey& key, ByteView nonce) {
  if (key.size() != kAesKeyLength) {
    throw ArgumentError("secretKey", "Must be 32 bytes", static_cast<std::int64_t>(key.size()));
  }
  if (nonce.size() != kGcmNonceLength) {
    throw ArgumentError("nonce", "Must be 12 bytes", static_cast<std::int64_t>(nonce.size()));
  }
}

int checkedLength(std::size_t size) {
  if (size > INT_MAX) throw ArgumentError("data", "Too long for AES-GCM", static_cast<std::int64_t>(size));
  return static_cast<int>(size);
}

CipherContext startCipher(const SecretKey& key, ByteView nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw CryptoError("AES-GCM: out of memory");
  const int ok = encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce.data())
                         : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce.data());
  if (ok != 1) throw CryptoError("AES-GCM: cipher set-up failed");
  return context;
}

void addAad(EVP_CIPHER_CTX* context, ByteView aad, bool encrypt) {
  if (aad.empty()) return;
  int written = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(context, nullptr, &written, aad.data(), checkedLength(aad.size()))
                         : EVP_DecryptUpdate(context, nullptr, &written, aad.data(), checkedLength(aad.size()));
  if (ok != 1) throw CryptoError("AES-GCM: associated data rejected");
}

}  // namespace

Bytes aes256GcmSeal(const SecretKey& key, ByteView nonce, ByteView plaintext, ByteView aad) {
  checkArguments(key, nonce);
  CipherContext context = startCipher(key, nonce, true);
  addAad(context.get(), aad, true);
  Bytes sealed(plaintext.size() + kGcmTagLength);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context.get(), sealed.data(), &written, plaintext.data(), checkedLength(plaintext.size())) != 1) {
    throw CryptoError("AES-GCM: encryption failed");
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &final_written) != 1) {
    throw CryptoError("AES-GCM: encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength, sealed.data() + plaintext.size()) != 1) {
    throw CryptoError("AES-GCM: tag unavailable");
  }
  return sealed;
}

SecretBytes aes256GcmOpen(const SecretKey& key, ByteView nonce, ByteView sealed, ByteView aad) {
  checkArguments(key, nonce);
  if (sealed.size() < kGcmTagLength) {
    throw ArgumentError("sealed", "Must hold the 16-byte tag", static_cast<std::int64_t>(sealed.size()));
  }
  const ByteView ciphertext = sealed.first(sealed.size() - kGcmTagLength);
  Bytes tag(sealed.end() - kGcmTagLength, sealed.end());
  CipherContext context = startCipher(key, nonce, false);
  addAad(context.get(), aad, false);
  SecretBytes plaintext(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext.data(),
                                               checkedLength(ciphertext.size())) != 1) {
    throw CryptoError("AES-GCM: decryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, tag.data()) != 1) {
    throw CryptoError("AES-GCM: tag rejected");
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &final_written) != 1) {
    throw AuthenticationError();
  }
  return plaintext;
}

}  // namespace qv::crypto
