#include "crdt/hlc.h"

#include <cstdio>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "crdt/crdt_errors.h"

namespace qv::crdt {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// The writer emits three or six digits (or, for foreign input, none); other
// lengths would not print back the same and are refused.
void checkFraction(std::string_view whole, std::string_view time) {
  const std::size_t point = time.find('.');
  if (point == std::string_view::npos) return;
  std::size_t digits = 0;
  while (point + 1 + digits < time.size() && time[point + 1 + digits] >= '0' &&
         time[point + 1 + digits] <= '9') {
    ++digits;
  }
  if (digits != 3 && digits != 6) {
    throw HlcFormatError(whole, "the fraction of the second must have three or six digits");
  }
}

Instant parseTime(std::string_view whole, std::string_view time) {
  checkFraction(whole, time);
  // Clock texts carry "Z". The zone only matters to text without a designator,
  // and looking up the local zone reads the file system each time.
  static const TimeZone utc = TimeZone::utc();
  const bool utcDesignator = !time.empty() && time.back() == 'Z';
  try {
    return utcDesignator ? parseIso8601(time, utc) : parseIso8601(time);
  } catch (const InvalidTimestampError&) {
    throw HlcFormatError(whole, "the time is not an ISO-8601 date-time");
  }
}

std::uint32_t parseCounter(std::string_view whole, std::string_view counter) {
  if (counter.empty()) throw HlcFormatError(whole, "the counter is empty");
  std::uint32_t value = 0;
  for (char c : counter) {
    if (!isHexDigit(c)) throw HlcFormatError(whole, "the counter is not hexadecimal");
    value = value * 16 + static_cast<std::uint32_t>(hexValue(c));
    if (value > Hlc::kMaxCounter) throw HlcFormatError(whole, "the counter exceeds FFFF");
  }
  return value;
}

}  // namespace

// Node ids are UUID texts, compared exactly by the clock: a peer's upper-case
// spelling of our own id must meet the duplicate-node check as ours.
std::string normalizeNodeId(std::string_view nodeId) {
  std::string lower(nodeId);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

HlcFormatError::HlcFormatError(std::string_view text, const std::string& reason)
    : std::invalid_argument("Invalid clock text \"" + std::string(text) + "\": " + reason + ".") {}

Hlc::Hlc(Instant time, std::uint32_t counter, std::string nodeId)
    : time_(time), counter_(counter), nodeId_(std::move(nodeId)) {
  if (counter_ > kMaxCounter) {
    throw std::invalid_argument("A clock counter must be between 0 and 65535, not " +
                                std::to_string(counter_) + ".");
  }
}

Hlc Hlc::zero(std::string nodeId) { return Hlc(Instant::epoch(), 0, std::move(nodeId)); }

Hlc Hlc::parse(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) throw HlcFormatError(text, "there is no \":\"");
  const std::size_t timeEnd = text.find('-', colon);
  if (timeEnd == std::string_view::npos) throw HlcFormatError(text, "the time is not followed by \"-\"");
  const std::size_t counterEnd = text.find('-', timeEnd + 1);
  if (counterEnd == std::string_view::npos) {
    throw HlcFormatError(text, "the counter is not followed by \"-\"");
  }
  const Instant time = parseTime(text, text.substr(0, timeEnd));
  const std::uint32_t counter = parseCounter(text, text.substr(timeEnd + 1, counterEnd - timeEnd - 1));
  return Hlc(time, counter, normalizeNodeId(text.substr(counterEnd + 1)));
}

std::string Hlc::toString() const {
  char counter[8];
  std::snprintf(counter, sizeof counter, "-%04X-", static_cast<unsigned>(counter_));
  std::string text = formatIso8601Utc(time_);
  text += counter;
  text += nodeId_;
  return text;
}

Hlc Hlc::increment(const Clock& clock) const {
  const Instant now = clock.now();
  const Instant time = now > time_ ? now : time_;
  const std::uint32_t counter = time == time_ ? counter_ + 1 : 0;
  if (time - now > kMaxDrift) throw ClockDriftException(time - now);
  if (counter > kMaxCounter) throw OverflowException(counter);
  return Hlc(time, counter, nodeId_);
}

Hlc Hlc::merge(const Hlc& remote, const Clock& clock) const {
  if (remote.time_ < time_) return *this;
  if (remote.time_ == time_ && counter_ >= remote.counter_) return *this;
  if (nodeId_ == remote.nodeId_) throw DuplicateNodeException(nodeId_);
  const Duration drift = remote.time_ - clock.now();
  if (drift > kMaxDrift) throw ClockDriftException(drift);
  return remote.apply(nodeId_);
}

Hlc Hlc::apply(std::string nodeId) const { return Hlc(time_, counter_, std::move(nodeId)); }

int Hlc::compareTo(const Hlc& other) const {
  if (time_ != other.time_) return time_ < other.time_ ? -1 : 1;
  if (counter_ != other.counter_) return counter_ < other.counter_ ? -1 : 1;
  const int order = compareUtf16(nodeId_, other.nodeId_);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string generateNodeId() { return generateUuidV4(); }

}  // namespace qv::crdt
