// Reads one KWin event line: text holding the marker "QUILLVANE_KWIN_EVENT "
// followed by a JSON object, or an older line of five " | "-separated fields.
// Every refusal is a FormatError (a member of the wrong type a TypeError)
// with the message the transports report.
#pragma once

#include <optional>
#include <string_view>

#include "base/async/clock.h"
#include "tracking_kde_wayland/kde_wayland_source_event.h"

namespace qv::tracking {

inline constexpr std::string_view kKwinEventMarker = "QUILLVANE_KWIN_EVENT ";

class KdeWaylandJournalEventParser {
 public:
  // `clock` dates legacy lines, which carry no time of their own.
  explicit KdeWaylandJournalEventParser(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}

  // The source event of `line`, or none for a line that is no event (a
  // legacy line of another shape or without a window).
  std::optional<KdeWaylandSourceEvent> parseLine(std::string_view line) const;

 private:
  std::optional<KdeWaylandSourceEvent> parseLegacyPipeLine(std::string_view line) const;

  const Clock* clock_;
};

}  // namespace qv::tracking
