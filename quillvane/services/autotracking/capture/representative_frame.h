// The screenshot behind a constituent's frame reference, as the screens
// receive it: the engine's frame, or why there is none. `disabled` means no
// profile is attached; `privacyMasked` is set by the timeline's reader.
#pragma once

#include <cstdint>
#include <string>

#include "base/time/instant.h"

namespace qv::autotracking {

enum class AutotrackingRepresentativeFrameStatus { available, unavailable, disabled, privacyMasked };

struct AutotrackingRepresentativeFrame {
  AutotrackingRepresentativeFrameStatus status = AutotrackingRepresentativeFrameStatus::unavailable;
  std::string bytes{};  // the JPEG image; empty unless available
  Instant capturedAt{};
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const AutotrackingRepresentativeFrame&) const = default;
};

}  // namespace qv::autotracking
