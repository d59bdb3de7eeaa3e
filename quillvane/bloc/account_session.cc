#include "quillvane/bloc/account_session.h"

namespace qv {

Task<void> switchHttpSync(AccountSession& session, bool resume) {
  try {
    auto sync = session.syncStateHolder();
    if (!sync) co_return;
    if (resume) {
      co_await sync->resumeHttpSync();
    } else {
      co_await sync->suspendHttpSync();
    }
    if (auto governor = session.syncGovernor()) co_await governor->refreshNetworkSyncState();
  } catch (...) {
  }
}

}  // namespace qv
