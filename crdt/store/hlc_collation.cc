#include "crdt/store/hlc_collation.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/utf16_order.h"
#include "crdt/hlc.h"

namespace qv::crdt {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int digitsValue(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// A clock text taken apart for ordering. The seconds part is fixed-width
// ("YYYY-MM-DDTHH:MM:SS"), so as text it sorts by time.
struct ClockKey {
  std::string_view seconds;
  int micros = 0;
  std::uint32_t counter = 0;
  std::string_view node;
};

// The canonical text form as the writer produces it: three or six fraction
// digits, "Z", a four-digit counter.
std::optional<ClockKey> canonicalKey(std::string_view text) {
  constexpr std::size_t kSeconds = 19;
  if (text.size() < kSeconds + 11) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.";
  for (std::size_t i = 0; i <= kSeconds; ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return std::nullopt;
  }
  for (std::size_t i = kSeconds + 1; i < kSeconds + 4; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
  }
  ClockKey key;
  key.seconds = text.substr(0, kSeconds);
  std::size_t at = kSeconds + 4;
  if (text[at] == 'Z') {
    key.micros = digitsValue(text, kSeconds + 1, 3) * 1000;
  } else {
    if (text.size() < at + 10 || !isDigit(text[at]) || !isDigit(text[at + 1]) || !isDigit(text[at + 2]) ||
        text[at + 3] != 'Z') {
      return std::nullopt;
    }
    key.micros = digitsValue(text, kSeconds + 1, 6);
    at += 3;
  }
  ++at;  // past "Z"
  if (text[at] != '-' || text[at + 5] != '-') return std::nullopt;
  for (std::size_t i = at + 1; i < at + 5; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return std::nullopt;
    key.counter = key.counter * 16 + static_cast<std::uint32_t>(digit);
  }
  key.node = text.substr(at + 6);
  return key;
}

// Any text the clock reads, through its canonical form; `storage` keeps that
// form alive for the key.
std::optional<ClockKey> keyOf(std::string_view text, std::string& storage) {
  if (auto key = canonicalKey(text)) return key;
  try {
    storage = Hlc::parse(text).toString();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return canonicalKey(storage);
}

int sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

}  // namespace

int compareHlcTexts(std::string_view a, std::string_view b) {
  std::string storageA;
  std::string storageB;
  const std::optional<ClockKey> keyA = keyOf(a, storageA);
  const std::optional<ClockKey> keyB = keyOf(b, storageB);
  if (!keyA || !keyB) {
    if (keyA) return 1;
    if (keyB) return -1;
    return sign(a.compare(b));
  }
  if (const int order = keyA->seconds.compare(keyB->seconds); order != 0) return sign(order);
  if (keyA->micros != keyB->micros) return keyA->micros < keyB->micros ? -1 : 1;
  if (keyA->counter != keyB->counter) return keyA->counter < keyB->counter ? -1 : 1;
  return sign(compareUtf16(keyA->node, keyB->node));
}

void registerHlcCollation(sqlite::Connection& connection) {
  connection.registerCollation(kHlcCollation, compareHlcTexts);
}

}  // namespace qv::crdt
