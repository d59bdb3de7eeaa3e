// For tests of structure corrections and autotracking operations: an Epoch
// store over a real entry database file, a Jira integration that records
// what it is handed (and can refuse the structure queue), a fixed clock, and
// readers of the stored rows past the data access layer.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_store_world.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epoch_worklog_sync_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "testing/fakes/spawn_self.h"

namespace qv::test {

inline const Instant kCorrectionBase = parseIso8601("2026-03-10T08:00:00.000Z");

class RecordingJira final : public IntegrationService {
 public:
  Task<void> syncEpochsToJira(std::vector<EpochEntity> epochs) override {
    synced.push_back(std::move(epochs));
    co_return;
  }
  Task<void> queueEpochStructureForJiraAtomically(std::vector<EpochEntity> epochs) override {
    if (refuseStructure) throw crypto::StateError("Worklog reconciliation is unavailable while its encryption key is locked.");
    queued.push_back(std::move(epochs));
    co_return;
  }

  bool refuseStructure = false;
  std::vector<std::vector<EpochEntity>> synced;
  std::vector<std::vector<EpochEntity>> queued;
};

// The refusal's text, or "" when the task succeeds.
inline std::string refusal(Task<void> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

inline EpochEntity correctionEpoch(const std::string& id, Instant start, std::optional<Instant> end,
                                   std::string title = "") {
  EpochEntity epoch;
  epoch.id = id;
  epoch.start = start;
  epoch.end = end;
  epoch.title = title.empty() ? "Task " + id : std::move(title);
  epoch.userId = "u1";
  return epoch;
}

class EpochCorrectionWorld : public EpochStoreWorld {
 protected:
  // Waits for the first publication unless told not to (a witness row
  // holds presentation back).
  void makeStore(bool waitForPresentation = true) {
    EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.integrationService = jira_;
    collaborators.activePersonalDekResolver = activePersonalDek_;
    collaborators.workspaceFilterBloc = filter_;
    collaborators.keyManager = keyManager_;
    collaborators.personalMutationGuard = [this]() -> Task<void> {
      ++guardRuns_;
      if (guardHook_) co_await guardHook_();
    };
    collaborators.privacyService = privacy_;
    collaborators.log = logger_;
    collaborators.clock = &clock_;
    collaborators.currentUserId = [this]() -> Task<std::string> {
      ++userLookups_;
      co_return "system-user";
    };
    collaborators.readEncryptionEnabledForTesting = [this] { return encryptionOn_; };
    store_ = EpochsBloc::create(std::move(collaborators));
    shown_ = store_->epochs().listen([this](const std::vector<EpochEntity>&) { ++publications_; });
    timer_ = store_->timerPipe().listen([this](const TimerEvents& event) { timerEvents_.push_back(event); });
    runTask(keyManager_->warmup());
    if (waitForPresentation) spinUntil([&] { return store_->presentationReady() && publications_ > 0; });
  }

  // A personal data key the key manager holds and the database records.
  void holdPersonalDek(const std::string& dekId) {
    keyManager_->addPersonalDek(dekId, key_);
    runTask(database_->contentKeyDao().addContentKey("personal", dekId, {.userId = "u1"}));
  }

  // The Epoch as the store shows it, soft-deleted or not.
  EpochEntity shown(const std::string& id) {
    std::optional<EpochEntity> epoch = runTask(store_->epochByIdIncludingDeleted(id));
    EXPECT_TRUE(epoch.has_value()) << id;
    return epoch.value_or(EpochEntity{});
  }

  struct RawRow {
    std::string title;
    std::string body;
    bool deleted = false;
    std::int64_t start = 0;
    std::optional<std::int64_t> end;
    std::optional<std::string> projectKey;
    std::optional<std::string> projectKeyCanonical;
    bool encrypted = false;

    friend bool operator==(const RawRow&, const RawRow&) = default;
  };
  // The stored row, read with a compound select so soft-deleted rows show.
  std::optional<RawRow> raw(const std::string& id) {
    sqlite::Args args{id, id};
    const sqlite::Rows rows = runTask(database_->connection().select(
        "SELECT title, body, is_deleted, start, \"end\", project_key, project_key_canonical, is_encrypted "
        "FROM epochs WHERE id = ? UNION ALL SELECT title, body, is_deleted, start, \"end\", project_key, "
        "project_key_canonical, is_encrypted FROM epochs WHERE 0 AND id = ?",
        args));
    if (rows.empty()) return std::nullopt;
    const sqlite::Row& row = rows.front();
    auto text = [&](const char* column) {
      return row.isNull(column) ? std::nullopt : std::optional<std::string>(row.getText(column));
    };
    return RawRow{row.getText("title"),
                  text("body").value_or(""),
                  row.getInt("is_deleted") != 0,
                  row.getInt("start"),
                  row.isNull("end") ? std::nullopt : std::optional<std::int64_t>(row.getInt("end")),
                  text("project_key"),
                  text("project_key_canonical"),
                  row.getInt("is_encrypted") != 0};
  }
  std::int64_t count(const std::string& sql) {
    const sqlite::Rows rows = runTask(database_->connection().select(sql));
    return rows.empty() ? 0 : rows.front().getInt("n");
  }
  void addWorklog(const std::string& id, const std::string& epochId) {
    schema::EpochWorklogSyncEntity record;
    record.id = id;
    record.epochId = epochId;
    record.worklogId = "10" + id;
    record.syncTimestamp = kCorrectionBase;
    record.title = "Task";
    runTask(database_->epochWorklogSyncDao().addEpochWorklogSync(record));
  }
  std::optional<Instant> worklogSyncedAt(const std::string& epochId) {
    std::optional<schema::EpochWorklogSyncEntity> record =
        runTask(database_->epochWorklogSyncDao().getWorklogByEpochId(epochId));
    EXPECT_TRUE(record.has_value()) << epochId;
    return record ? record->syncTimestamp : std::nullopt;
  }
  // Lets detached publications run.
  void settle() {
    for (int i = 0; i < 20; ++i) runTask(sleepFor(std::chrono::milliseconds(2)));
  }

  std::shared_ptr<RecordingJira> jira_ = std::make_shared<RecordingJira>();
  FakeClock clock_{kCorrectionBase + std::chrono::hours(6)};
  crypto::SecretKey key_ = crypto::testing::filledKey(0x42);
  bool encryptionOn_ = false;
  // Set: the profile is signed in and this names its active personal key.
  std::optional<ActivePersonalDekResolver> activePersonalDek_;
  int guardRuns_ = 0;
  // Runs inside the personal mutation guard: a change that lands while a
  // write waits on it.
  std::function<Task<void>()> guardHook_;
  int userLookups_ = 0;
  int publications_ = 0;
  std::vector<TimerEvents> timerEvents_;
  Subscription shown_;
  Subscription timer_;
};

}  // namespace qv::test
