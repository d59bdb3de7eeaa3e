#include "quillvane/app/root_session.h"

#include "quillvane/di/di.h"

namespace qv {

ValueNotifier<int>& DiRootSession::generation() { return Di::sessionGeneration(); }
bool DiRootSession::isTransitioning() { return Di::isSessionTransitioning(); }
std::optional<std::string> DiRootSession::transitionFailure() { return Di::sessionTransitionFailure(); }
bool DiRootSession::hasAttachedProfile() { return Di::hasAttachedProfile(); }
Task<void> DiRootSession::recoverFailedSession() { return Di::recoverFailedSession(); }

}  // namespace qv
