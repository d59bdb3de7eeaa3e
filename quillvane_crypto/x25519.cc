#include "quillvane_crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void checkLength(ByteView key, const char* name) {
  if (key.size() != kX25519KeyLength) {
    throw ArgumentError(name, "Must be 32 bytes", static_cast<std::int64_t>(key.size()));
  }
}

Pkey privateKeyOf(const SecretKey& privateKey) {
  checkLength(privateKey.bytes(), "privateKey");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.bytes().data(), privateKey.size()));
  if (!key) throw CryptoError("X25519: private key rejected");
  return key;
}

}  // namespace

SecretKey x25519SharedSecret(const SecretKey& privateKey, ByteView peerPublicKey) {
  checkLength(peerPublicKey, "peerPublicKey");
  Pkey own = privateKeyOf(privateKey);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
  if (!peer) throw CryptoError("X25519: public key rejected");
  std::unique_ptr<EVP_PKEY_CTX, PkeyFree> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    throw CryptoError("X25519: key agreement set-up failed");
  }
  SecretBytes shared(kX25519KeyLength);
  std::size_t length = shared.size();
  // OpenSSL fails here for an all-zero result, i.e. a low-order peer key.
  if (EVP_PKEY_derive(context.get(), shared.data(), &length) != 1 || length != kX25519KeyLength) {
    throw CryptoError("X25519: key agreement failed");
  }
  return SecretKey(std::move(shared));
}

Bytes x25519PublicKey(const SecretKey& privateKey) {
  Pkey own = privateKeyOf(privateKey);
  Bytes out(kX25519KeyLength);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(own.get(), out.data(), &length) != 1 || length != kX25519KeyLength) {
    throw CryptoError("X25519: public key unavailable");
  }
  return out;
}

X25519KeyPair generateX25519KeyPair(RandomSource& random) {
  SecretKey privateKey = random.nextKey(kX25519KeyLength);
  Bytes publicKey = x25519PublicKey(privateKey);
  return {std::move(privateKey), std::move(publicKey)};
}

}  // namespace qv::crypto
