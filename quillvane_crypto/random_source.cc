#include "quillvane_crypto/random_source.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {

Bytes RandomSource::nextBytes(std::size_t count) {
  Bytes out(count);
  fill(out);
  return out;
}

SecretKey RandomSource::nextKey(std::size_t count) {
  SecretBytes out(count);
  fill(out);
  return SecretKey(std::move(out));
}

SecureRandom& SecureRandom::instance() {
  static SecureRandom random;
  return random;
}

void SecureRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw CryptoError("The secure random source failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace qv::crypto
