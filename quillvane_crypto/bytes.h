// Byte strings of the crypto library: plain bytes, read-only views, and
// secret bytes whose storage is wiped when released. SecretKey holds key
// material: it zeroes itself, compares in constant time and prints nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string asText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Overwrites memory in a way the optimizer may not drop.
void secureZero(void* data, std::size_t size);

// Constant-time for equal lengths; a length difference is not secret.
bool constantTimeEquals(ByteView a, ByteView b);

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}

  ByteView bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const SecretKey& a, const SecretKey& b) { return constantTimeEquals(a.bytes(), b.bytes()); }

 private:
  SecretBytes bytes_;
};

}  // namespace qv::crypto
