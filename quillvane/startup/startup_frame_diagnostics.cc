#include "quillvane/startup/startup_frame_diagnostics.h"

namespace qv {

void runAppWithStartupDiagnostics(StartupFrameEvents& frames, const std::function<void()>& mount,
                                  StartupDiagnostics& diagnostics, StartupSurface surface) {
  StartupDiagnostics* trace = &diagnostics;
  frames.addPostFrameCallback([trace, surface] { trace->milestone(StartupMilestone::firstPostFrame, surface); });
  diagnostics.milestone(StartupMilestone::runApp, surface);
  mount();
  if (!diagnostics.claimFirstRasterizedWatch()) return;
  frames.whenFirstFrameRasterized([trace, surface] { trace->milestone(StartupMilestone::firstRasterized, surface); },
                                  [](std::exception_ptr) {});
}

}  // namespace qv
