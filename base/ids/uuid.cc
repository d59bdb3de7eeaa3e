#include "base/ids/uuid.h"

#include <glib.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>

namespace qv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kTextLength = 36;

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasUuidShape(std::string_view text) {
  if (text.size() != kTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i) ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

Uuid withVersionAndVariant(Uuid::Bytes bytes, int version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

// Straight from the kernel's generator: drawing random identifiers is all
// most starts do with crypto, and OpenSSL's random source would set up its
// providers and generators for it.
void fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t drawn = getrandom(out.data(), out.size(), 0);
    if (drawn < 0) {
      if (errno == EINTR) continue;
      throw RandomSourceError("The secure random source failed.");
    }
    out = out.subspan(static_cast<std::size_t>(drawn));
  }
}

}  // namespace

InvalidUuidError::InvalidUuidError(std::string_view text)
    : std::invalid_argument("Not a UUID: \"" + std::string(text) + "\"") {}

Uuid Uuid::generateV4() {
  Bytes bytes;
  fillRandom(bytes);
  return withVersionAndVariant(bytes, 4);
}

std::vector<Uuid> Uuid::generateV4s(std::size_t count) {
  std::vector<std::uint8_t> drawn(count * sizeof(Bytes));
  fillRandom(drawn);
  std::vector<Uuid> uuids;
  uuids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes bytes;
    std::copy_n(drawn.begin() + static_cast<std::ptrdiff_t>(i * bytes.size()), bytes.size(), bytes.begin());
    uuids.push_back(withVersionAndVariant(bytes, 4));
  }
  return uuids;
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, name_space.bytes_.data(), static_cast<gssize>(name_space.bytes_.size()));
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  guint8 digest[20];
  gsize digest_length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &digest_length);
  g_checksum_free(checksum);
  Bytes bytes;
  std::copy_n(digest, bytes.size(), bytes.begin());
  return withVersionAndVariant(bytes, 5);
}

Uuid Uuid::parse(std::string_view text) {
  if (!hasUuidShape(text)) throw InvalidUuidError(text);
  Bytes bytes;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) continue;
    int high = hexValue(text[i]);
    int low = hexValue(text[++i]);
    bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Uuid(bytes);
}

Uuid Uuid::namespaceDns() { return parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"); }
Uuid Uuid::namespaceUrl() { return parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8"); }
Uuid Uuid::namespaceOid() { return parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8"); }
Uuid Uuid::namespaceX500() { return parse("6ba7b814-9dad-11d1-80b4-00c04fd430c8"); }

std::string Uuid::toHex() const {
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t byte : bytes_) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0f]);
  }
  return hex;
}

std::string Uuid::toString() const {
  std::string hex = toHex();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

std::string generateUuidV4() { return Uuid::generateV4().toString(); }

std::string uuidV5(std::string_view name_space, std::string_view name) {
  return Uuid::v5(Uuid::parse(name_space), name).toString();
}

bool isUuid(std::string_view text) {
  if (!hasUuidShape(text)) return false;
  auto all_digits_are = [&](char digit) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
      return c == '-' || std::tolower(static_cast<unsigned char>(c)) == digit;
    });
  };
  if (all_digits_are('0') || all_digits_are('f')) return true;
  int version = hexValue(text[14]);
  int variant = hexValue(text[19]);
  return version <= 8 && variant >= 8 && variant <= 0xb;
}

bool isUuidV4(std::string_view text) { return isUuid(text) && text[14] == '4'; }

}  // namespace qv
