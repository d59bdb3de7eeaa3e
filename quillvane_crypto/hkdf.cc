#include "quillvane_crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

constexpr std::size_t kHkdfOutputLength = 32;

struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// OpenSSL wants non-const pointers and non-null ones even for empty strings.
void* octets(ByteView bytes) {
  static unsigned char empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

SecretKey hkdfSha256(ByteView inputKeyMaterial, ByteView info, ByteView salt) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) throw CryptoError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw CryptoError("HKDF: out of memory");

  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(inputKeyMaterial), inputKeyMaterial.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(kHkdfOutputLength);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    throw CryptoError("HKDF-SHA256 derivation failed");
  }
  return SecretKey(std::move(out));
}

SecretKey deriveRecoveryKekV1(std::string_view label, ByteView recoverySecret, ByteView salt16) {
  if (salt16.size() != 16) throw ArgumentError("salt16", "Must be 16 bytes", static_cast<std::int64_t>(salt16.size()));
  return hkdfSha256(recoverySecret, asBytes(label), salt16);
}

}  // namespace qv::crypto
