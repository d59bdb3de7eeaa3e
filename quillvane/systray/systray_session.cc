#include "quillvane/systray/systray_session.h"

#include "quillvane/di/di.h"

namespace qv {

std::shared_ptr<SystrayTracking> ContainerSystraySession::tracking() { return Di::find<SystrayTracking>(); }

std::shared_ptr<AppLogger> ContainerSystraySession::logger() { return Di::find<AppLogger>(); }

}  // namespace qv
