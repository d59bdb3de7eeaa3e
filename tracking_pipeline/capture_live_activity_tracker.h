// Derives what capture observes right now from the raw events a capture
// session has just journaled: the application in front, or idle, locked,
// paused or private. Decides from each event and its own previous state
// alone; events observed before the current activity are ignored. One per
// capture session; starts empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "tracking_contracts/capture_live_activity.h"
#include "tracking_contracts/raw_activity_event.h"
#include "tracking_pipeline/authoritative_lifecycle_filter.h"

namespace qv::tracking {

class CaptureLiveActivityTracker {
 public:
  static constexpr std::size_t kMaxLabelLength = 100;  // UTF-16 code units

  void observe(const RawActivityEvent& event);
  // Private from `at` on, without a label; idle, locked and paused carry over.
  void suppress(Instant at);

  const std::optional<CaptureLiveActivity>& current() const { return current_; }

  // Control characters become blanks, the ends are trimmed and the text is
  // cut to 100 code units (never inside a character); nothing when empty.
  static std::optional<std::string> cleanLabel(std::string_view label);

 private:
  std::optional<CaptureLiveActivity> current_;
  // The application of the last foreground event, kept while idle, locked
  // or paused hide it: a focus change journaled then is what is in front
  // when they end.
  std::optional<std::string> foreground_label_;
  bool lifecycle_uncertain_ = false;
  AuthoritativeLifecycleFilter lifecycle_;
};

}  // namespace qv::tracking
