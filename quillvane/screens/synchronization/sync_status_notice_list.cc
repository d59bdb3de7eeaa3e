// The session's notices of the sync screen's column, in the order they
// stand. Each notice is built only where the services it reads are
// registered in the session, and hides itself while it has nothing to say.
#include "quillvane/screens/synchronization/sync_status_notices.h"

namespace qv::synchronization {

std::vector<SyncStatusNotices::NoticeBuilder> sessionSyncStatusNotices() {
  std::vector<SyncStatusNotices::NoticeBuilder> notices;
  return notices;
}

}  // namespace qv::synchronization
