// What the update alert's "Turn off capture" reaches: the session's switch of
// automated capture, when the session has one. The alert looks it up in the
// container at click time, so a session that registers one is used as is.
#pragma once

#include "base/async/task.h"

namespace qv {

class CaptureSwitch {
 public:
  virtual ~CaptureSwitch() = default;
  virtual Task<void> setCaptureEnabled(bool enabled) = 0;
};

}  // namespace qv
