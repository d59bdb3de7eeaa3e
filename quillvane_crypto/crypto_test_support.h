// Test-only helpers of the crypto library's tests: hex texts and a random
// source that hands out fixed bytes, so envelopes can be frozen.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/random_source.h"

namespace qv::crypto::testing {

inline Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

inline SecretKey keyFromHex(std::string_view hex) { return SecretKey(fromHex(hex)); }

// 32 bytes of `value`, the usual stand-in key.
inline SecretKey filledKey(std::uint8_t value, std::size_t size = 32) { return SecretKey(Bytes(size, value)); }

// Gives the queued byte strings in order, then fails the test run loudly.
class FixedRandom final : public RandomSource {
 public:
  void push(Bytes bytes) { queue_.push_back(std::move(bytes)); }

  void fill(std::span<std::uint8_t> out) override {
    if (queue_.empty() || queue_.front().size() != out.size()) {
      throw std::logic_error("FixedRandom: no queued bytes of the requested length");
    }
    std::copy(queue_.front().begin(), queue_.front().end(), out.begin());
    queue_.pop_front();
  }

 private:
  std::deque<Bytes> queue_;
};

}  // namespace qv::crypto::testing
