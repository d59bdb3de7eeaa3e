// What capture observes right now, as the user interface shows it: the
// application in front, or that the user is idle, the screen locked, the
// machine paused or the activity private.
#pragma once

#include <optional>
#include <string>

#include "base/time/instant.h"

namespace qv::tracking {

struct CaptureLiveActivity {
  Instant observedAt{};
  // Cleaned, at most 100 characters, never empty.
  std::optional<std::string> appLabel{};
  bool isIdle = false;
  bool isLocked = false;
  bool isPaused = false;
  // A privacy rule matched what is in front, or capture is unavailable.
  bool isPrivate = false;

  bool operator==(const CaptureLiveActivity&) const = default;
};

}  // namespace qv::tracking
