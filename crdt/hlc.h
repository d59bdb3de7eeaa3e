// Hlc: one value of the hybrid logical clock that stamps every tracked row.
// Immutable; a UTC time (microseconds), a counter 0..0xFFFF and a node id,
// ordered in that order. Its text form is a wire format (stored rows, peers).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/time/instant.h"

namespace qv::crdt {

// Text that is not of the clock's text form.
class HlcFormatError : public std::invalid_argument {
 public:
  HlcFormatError(std::string_view text, const std::string& reason);
};

class Hlc {
 public:
  static constexpr std::uint32_t kMaxCounter = 0xFFFF;
  static constexpr Duration kMaxDrift = std::chrono::seconds(60);

  // Throws std::invalid_argument for a counter above kMaxCounter.
  Hlc(Instant time, std::uint32_t counter, std::string nodeId);

  // 1970-01-01T00:00:00Z, counter 0.
  static Hlc zero(std::string nodeId);
  // Reads the text form; the time part ends at the first "-" after the last
  // ":", so node ids may contain "-". The node id is read in lower case
  // (normalizeNodeId). Throws HlcFormatError.
  static Hlc parse(std::string_view text);

  Instant time() const { return time_; }
  std::uint32_t counter() const { return counter_; }
  const std::string& nodeId() const { return nodeId_; }

  // "2024-03-05T09:07:01.250Z-000A-<node>", six fraction digits when the
  // microseconds within the millisecond are not zero.
  std::string toString() const;
  std::string toJson() const { return toString(); }

  // The next value of this node for a local event. Throws ClockDriftException
  // when the result would be more than kMaxDrift ahead of the clock, then
  // OverflowException when the counter would pass kMaxCounter.
  Hlc increment(const Clock& clock = SystemClock::instance()) const;
  // This node's clock after seeing `remote`: unchanged unless `remote` is
  // newer, else remote's time and counter with this node id. Throws
  // DuplicateNodeException for a newer value of this node, ClockDriftException
  // for one more than kMaxDrift ahead of the clock.
  Hlc merge(const Hlc& remote, const Clock& clock = SystemClock::instance()) const;
  // The same time and counter with another node id.
  Hlc apply(std::string nodeId) const;

  // Time, then counter, then node id in UTF-16 code-unit order.
  int compareTo(const Hlc& other) const;
  friend bool operator==(const Hlc& a, const Hlc& b) { return a.compareTo(b) == 0; }
  friend std::strong_ordering operator<=>(const Hlc& a, const Hlc& b) {
    return a.compareTo(b) <=> 0;
  }

 private:
  Instant time_;
  std::uint32_t counter_;
  std::string nodeId_;
};

// A fresh node id: the canonical text of a random version-4 UUID.
std::string generateNodeId();

// The one spelling of a node id: ASCII letters in lower case, as
// generateNodeId writes them. Every node id read from text goes through it.
std::string normalizeNodeId(std::string_view nodeId);

}  // namespace qv::crdt

template <>
struct std::hash<qv::crdt::Hlc> {
  std::size_t operator()(const qv::crdt::Hlc& hlc) const {
    return std::hash<std::string>()(hlc.toString());
  }
};
