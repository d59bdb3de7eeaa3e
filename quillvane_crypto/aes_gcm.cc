#include "quillvane_crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <type_traits>

#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/thread_cached_context.h"

namespace qv::crypto {
namespace {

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

// Looking the cipher up by name and allocating the provider's context cost
// as much as sealing a short payload, so the cipher is fetched once and each
// thread keeps one context a direction, re-keyed on every call (a fresh key
// and nonce reset the whole GCM state). The cipher is never freed: a thread
// still sealing while the process exits must not find it gone.
const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw CryptoError("AES-GCM: cipher unavailable");
  return cipher;
}

struct Sealing;
struct Opening;
template <class Direction>
using CipherContext = ThreadCachedContext<Direction, EVP_CIPHER_CTX, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_free>;

template <class Direction>
void startCipher(CipherContext<Direction>& context, const SecretKey& key, ByteView nonce) {
  constexpr bool encrypt = std::is_same_v<Direction, Sealing>;
  const EVP_CIPHER* gcm = aes256Gcm();
  if (context.get() == nullptr) throw CryptoError("AES-GCM: out of memory");
  // A context that was set up before keeps its cipher; only key and nonce change.
  const EVP_CIPHER* cipher = context.fresh() ? gcm : nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex2(context.get(), cipher, key.bytes().data(), nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(context.get(), cipher, key.bytes().data(), nonce.data(), nullptr);
  if (ok != 1) {
    // Start from a new context next time rather than one in an unknown state.
    context.discard();
    throw CryptoError("AES-GCM: cipher set-up failed");
  }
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
  CipherContext<Sealing> borrowed;
  startCipher(borrowed, key, nonce);
  EVP_CIPHER_CTX* context = borrowed.get();
  addAad(context, aad, true);
  Bytes sealed(plaintext.size() + kGcmTagLength);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context, sealed.data(), &written, plaintext.data(), checkedLength(plaintext.size())) != 1) {
    throw CryptoError("AES-GCM: encryption failed");
  }
  int final_written = 0;
  if (EVP_EncryptFinal_ex(context, sealed.data() + written, &final_written) != 1) {
    throw CryptoError("AES-GCM: encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, sealed.data() + plaintext.size()) != 1) {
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
  CipherContext<Opening> borrowed;
  startCipher(borrowed, key, nonce);
  EVP_CIPHER_CTX* context = borrowed.get();
  addAad(context, aad, false);
  SecretBytes plaintext(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() && EVP_DecryptUpdate(context, plaintext.data(), &written, ciphertext.data(),
                                               checkedLength(ciphertext.size())) != 1) {
    throw CryptoError("AES-GCM: decryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagLength,
                          const_cast<std::uint8_t*>(sealed.data() + ciphertext.size())) != 1) {
    throw CryptoError("AES-GCM: tag rejected");
  }
  int final_written = 0;
  if (EVP_DecryptFinal_ex(context, plaintext.data() + written, &final_written) != 1) {
    throw AuthenticationError();
  }
  return plaintext;
}

}  // namespace qv::crypto
