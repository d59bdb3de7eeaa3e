// A UUID as its 16 bytes, written in canonical lower-case 8-4-4-4-12 form.
// Version 4 draws from the OpenSSL random source; version 5 is SHA-1 over a
// namespace UUID and a name, so the same inputs always give the same id.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class InvalidUuidError : public std::invalid_argument {
 public:
  explicit InvalidUuidError(std::string_view text);
};

// The secure random source failed; nothing sensible can be generated.
class RandomSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid generateV4();
  // `count` of them from one draw of the random source, which costs about as
  // much as a draw for one.
  static std::vector<Uuid> generateV4s(std::size_t count);
  static Uuid v5(const Uuid& name_space, std::string_view name);
  // Reads the hyphenated form in either letter case; throws InvalidUuidError.
  static Uuid parse(std::string_view text);

  // The name spaces of RFC 9562 appendix C.
  static Uuid namespaceDns();
  static Uuid namespaceUrl();
  static Uuid namespaceOid();
  static Uuid namespaceX500();

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  std::string toString() const;  // 36 characters, lower case
  std::string toHex() const;     // 32 lower-case digits, no hyphens

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

// Canonical text of a fresh random UUID.
std::string generateUuidV4();
// Canonical text of the version-5 UUID of `name` in the name space given as text.
std::string uuidV5(std::string_view name_space, std::string_view name);

// The product's notion of a valid UUID: the hyphenated form in either letter
// case, version digit 0 to 8, variant digit 8, 9, a or b; the nil UUID and
// the all-f UUID pass as well.
bool isUuid(std::string_view text);
// A valid UUID of version 4 (either letter case).
bool isUuidV4(std::string_view text);

}  // namespace qv
