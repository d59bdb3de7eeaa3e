// EpochReencryptionService: moves encrypted Epochs from one data key to
// another inside one scope ("umk": the private Epochs; "tk": the Epochs of
// one team workspace). Every selected row is opened, sealed again under the
// new key and written back in batches, one transaction each; a row that
// changed since the run began is never overwritten (the newer row wins and
// its batch is rolled back).
//
// Promises: one run at a time; every run that published a running state
// ends with a not-running one, whatever stops it; a run that left selected
// rows on the old key never reports success. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/clock.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/protected_rows.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

struct ReencryptionState {
  bool isRunning = false;
  std::int64_t total = 0;      // rows selected for the run
  std::int64_t processed = 0;  // rows written so far
  std::optional<std::string> error = std::nullopt;
  // The first row of the run whose sealed payload is bound to another
  // identity: it can never be rewritten, so retrying the run cannot help.
  std::optional<std::string> bindingMismatchEpochId = std::nullopt;

  friend bool operator==(const ReencryptionState&, const ReencryptionState&) = default;
};

struct ReencryptionOptions {
  // Only these rows, when given.
  std::optional<std::set<std::string>> epochIds = std::nullopt;
  // Live rows only; any row that fails, or changes (by its CRDT stamp), or is
  // deleted meanwhile, fails the run.
  bool requireComplete = false;
  std::optional<std::string> workspaceId = std::nullopt;  // scope "tk"
  // Awaited before each batch is written; a failure ends the run there, with
  // the batches before it kept.
  std::function<Task<void>()> beforeBatch = nullptr;
};

struct EpochReencryptionCollaborators {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> log;
  SessionCheck personalMutationGuard;
  std::shared_ptr<EpochPrivacyService> privacyService;
  Duration batchDelay = kDefaultProtectionBatchPause;
  const Clock* clock = &SystemClock::instance();
};

class EpochReencryptionService {
 public:
  explicit EpochReencryptionService(EpochReencryptionCollaborators collaborators);
  EpochReencryptionService(const EpochReencryptionService&) = delete;
  EpochReencryptionService& operator=(const EpochReencryptionService&) = delete;

  // True when every selected row was written. False (with the error in the
  // state) when rows that could not be opened, sealed or committed were left
  // on the old key and requireComplete is not set. Throws crypto::StateError
  // "Re-encryption is already running", crypto::ArgumentError for a bad
  // scope, equal key ids or a "tk" run without workspace, the guard's
  // refusal, and with requireComplete the first failure.
  Task<bool> reencryptEpochs(std::string newDekId, std::string oldDekId, std::string scope,
                             ReencryptionOptions options = {});
  // Opens every given row sealed under the key (private, soft-deleted ones
  // included); the first failure passes on. Writes nothing.
  Task<void> verifyReadable(std::string dekId, std::set<std::string> ids);
  // The same service over another database, with a stream of its own.
  std::unique_ptr<EpochReencryptionService> forDatabase(std::shared_ptr<schema::Database> database) const;
  void dispose() { closed_ = true; }
  bool isDisposed() const { return closed_; }

  // Broadcast: a listener sees the states published after it subscribed.
  EventStream<ReencryptionState>& state() { return state_; }
  const ReencryptionState& lastState() const { return last_; }

 private:
  struct Selected {
    std::vector<schema::RetainedEpoch> rows;
    std::map<std::string, schema::EpochCrdtRevision> revisions;
  };
  struct Slice {
    std::vector<EpochEntity> sources;   // as read at the start of the run
    std::vector<EpochEntity> prepared;  // sealed under the new key
  };

  Task<std::vector<schema::RetainedEpoch>> selectRows(const std::string& oldDekId, const std::string& scope,
                                                      const ReencryptionOptions& options);
  Task<bool> runSelected(std::string newDekId, std::string scope, ReencryptionOptions options, Selected selected);
  Task<std::int64_t> reencryptBatch(std::vector<schema::RetainedEpoch> slice, PreparedKey key,
                                    const Selected& selected, bool requireComplete, bool personal);
  Task<Slice> sealSlice(const std::vector<schema::RetainedEpoch>& slice, const PreparedKey& key, bool requireComplete);
  Task<void> writeSlice(const Slice& slice, const Selected& selected, bool requireComplete, bool personal);
  void publish(bool isRunning, std::int64_t processed, std::int64_t total,
               std::optional<std::string> error = std::nullopt);

  EpochReencryptionCollaborators with_;
  EventStream<ReencryptionState> state_;
  ReencryptionState last_;
  std::optional<std::string> bindingMismatchEpochId_;
  bool closed_ = false;
};

}  // namespace qv::epochs
