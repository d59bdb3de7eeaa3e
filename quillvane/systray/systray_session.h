// What the tray reaches of the session at the moment it acts: the Epoch
// store's "stop every running Epoch" and the logger. Both are looked up at
// each use, so after a session transition the tray acts on the current
// session, never on the one it started with; either may be absent.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

// The Epoch store's side of the tray's "Stop tracking": stops every running
// Epoch now and republishes the Epoch streams. The Epoch store registers
// itself in the container under this type.
class SystrayTracking {
 public:
  virtual ~SystrayTracking() = default;
  virtual Task<void> systrayStopTracking() = 0;
};

class SystraySession {
 public:
  virtual ~SystraySession() = default;
  virtual std::shared_ptr<SystrayTracking> tracking() = 0;
  virtual std::shared_ptr<AppLogger> logger() = 0;
};

// The current session's, through the service container.
class ContainerSystraySession final : public SystraySession {
 public:
  std::shared_ptr<SystrayTracking> tracking() override;
  std::shared_ptr<AppLogger> logger() override;
};

}  // namespace qv
