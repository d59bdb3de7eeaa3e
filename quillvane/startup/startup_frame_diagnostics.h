// Frame diagnostics around mounting a root screen: milestone runApp before the
// mount, firstPostFrame after the next frame, and, for the first mount of the
// process only, firstRasterized when the engine reports the first rasterised
// frame. The frame hooks come from the UI engine through StartupFrameEvents.
#pragma once

#include <exception>
#include <functional>

#include "quillvane/startup/startup_diagnostics.h"

namespace qv {

class StartupFrameEvents {
 public:
  virtual ~StartupFrameEvents() = default;
  // Calls `callback` once, after the next frame is drawn.
  virtual void addPostFrameCallback(std::function<void()> callback) = 0;
  // Calls `done` once the process's first frame has been rasterised (at once
  // when it already has), or `failed` when that cannot be reported.
  virtual void whenFirstFrameRasterized(std::function<void()> done,
                                        std::function<void(std::exception_ptr)> failed) = 0;
};

// `mount` puts the root screen in place.
void runAppWithStartupDiagnostics(StartupFrameEvents& frames, const std::function<void()>& mount,
                                  StartupDiagnostics& diagnostics,
                                  StartupSurface surface = StartupSurface::application);

}  // namespace qv
