// Where nonces, salts and fresh keys come from. The process uses the secure
// source (OpenSSL's DRBG); tests inject a fixed one so envelopes are
// reproducible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  virtual void fill(std::span<std::uint8_t> out) = 0;

  Bytes nextBytes(std::size_t count);
  SecretKey nextKey(std::size_t count);
};

class SecureRandom final : public RandomSource {
 public:
  // Shared by the whole process; OpenSSL's generator is thread-safe.
  static SecureRandom& instance();

  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace qv::crypto
