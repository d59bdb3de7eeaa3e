// EpochProjectKeyBackfillService: fills in the clear-text project keys of
// stored Epochs that lack them, opening encrypted rows to read their titles
// (the entry database's update derives the keys from the title). Rows whose
// key is locked are counted and left alone. Each group is written in one
// transaction that compares every row with the copy read at the start of the
// pass, so an edit made meanwhile is kept. A sealed row opened once and
// found to need nothing is remembered (ProjectKeyBackfillMemory) and not
// opened again until it changes. One pass at a time; loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/project_key_backfill_memory.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

struct EpochProjectKeyBackfillCollaborators {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<EpochPrivacyService> privacyService;
  SessionCheck personalMutationGuard;
  std::shared_ptr<AppLogger> log;
  // What earlier passes opened; without it every sealed row is opened.
  std::shared_ptr<ProjectKeyBackfillMemory> memory = nullptr;
};

// A title has a derivable project key when its first "@" comes after a
// non-blank text.
bool hasDerivableProjectKey(const std::string& title);

class EpochProjectKeyBackfillService {
 public:
  explicit EpochProjectKeyBackfillService(EpochProjectKeyBackfillCollaborators collaborators);

  // Fails only when the personal mutation guard refuses at the start.
  Task<void> backfillMissingProjectKeys();

 private:
  struct Pending {
    EpochEntity source;  // as read at the start of the pass
    EpochEntity write;
  };
  struct Counts {
    std::int64_t updated = 0;
    std::int64_t skippedLocked = 0;
    std::int64_t failed = 0;
  };

  Task<void> runPass(Counts& counts);
  Task<std::map<std::string, std::string>> rememberedRows();
  Task<void> remember(std::vector<std::pair<std::string, std::string>> checked, std::vector<std::string> forgotten);
  Task<std::int64_t> flushPendingUpdates();
  Task<std::int64_t> writeGroup(const std::vector<Pending>& group);
  void finished(bool failedPass, const Counts& counts);

  EpochProjectKeyBackfillCollaborators with_;
  bool running_ = false;
  std::vector<Pending> pending_;
};

}  // namespace qv::epochs
