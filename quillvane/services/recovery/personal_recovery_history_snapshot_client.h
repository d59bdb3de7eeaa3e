// PersonalRecoveryHistorySnapshotClient: reads the server's Personal history
// of one recovery operation page by page from the sync base and returns it
// only when it is provably whole and untampered: one manifest on every page,
// counts that match its checkpoint, strictly ascending record ids and a
// manifest identity that verifies over every record. No retry and no partial
// result; it keeps nothing between calls.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"

namespace qv {
class QuillvaneApiService;
}

namespace qv::recovery {

inline constexpr char kPersonalHistorySnapshotPath[] = "/recovery/personal-history-snapshot/";
inline constexpr char kPersonalHistorySnapshotPageContract[] = "personal_history_snapshot_page.v1";

class PersonalRecoveryHistorySnapshotClient {
 public:
  PersonalRecoveryHistorySnapshotClient(std::shared_ptr<QuillvaneApiService> api, std::size_t pageSize = 100);
  virtual ~PersonalRecoveryHistorySnapshotClient() = default;

  // PersonalRecoveryHistorySnapshotException for a refused request or
  // answer; the backend client's own failures (not signed in, transport)
  // pass through unchanged.
  virtual Task<PersonalRecoveryHistorySnapshot> fetch(std::string canonicalPrincipalId, std::string operationId);

 private:
  std::string pageTarget(const std::string& operationId, const std::string* cursor) const;

  std::shared_ptr<QuillvaneApiService> api_;
  std::size_t page_size_;
};

}  // namespace qv::recovery
