// The journaled authority move over a real preference file: commit, rollback
// of a failing step, the rollback of a conflicting pending move, the resume
// of what a crash left, and two moves started together.
#include "quillvane/synchronization/sync_authority_migration.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_authority_migration_test_support.h"
#include "quillvane/synchronization/sync_preferences.h"

namespace qv {
namespace {

using migration_test::MigrationWorld;
using migration_test::kScopedKeys;

class SyncAuthorityMigrationTest : public MigrationWorld {};

TEST_F(SyncAuthorityMigrationTest, AMoveToHttpCommitsAndLeavesNoDocument) {
  seedFolderSettings();
  runTask(migration().run(SyncAuthority::http, migration_test::switchHttpOn));
  EXPECT_EQ(settings(), (PreferenceMap{{kHttpSyncEnabledPreference, true},
                                       {kHttpSyncSuspendedPreference, false},
                                       {kSyncAuthorityPreference, std::string("http")}}));
  EXPECT_EQ(traceLines(), (std::vector<std::string>{
                              "[SYNC][AUTH_MIGRATION] event=prepare from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=apply from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=commit from=filesystem to=http",
                          }));
}

TEST_F(SyncAuthorityMigrationTest, AFailingStepPutsTheSnapshotBackAndFails) {
  seedFolderSettings();
  PreferenceMap expected = settings();
  for (const char* key : kScopedKeys) expected.erase(key);
  migration_test::ApplyStep failing = [](SyncPreferences& preferences) -> Task<void> {
    co_await preferences.remove(kSyncPathPreference);
    co_await preferences.setBool(kHttpSyncEnabledPreference, true);
    co_await removeLegacyHttpSyncState(preferences);
    co_await removeScopedHttpSyncKeys(preferences);
    co_await preferences.setString(kSyncAuthorityPreference, "http");
    throw std::runtime_error("the keyring went away");
  };
  EXPECT_THROW(
      {
        try {
          runTask(migration().run(SyncAuthority::http, failing));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "the keyring went away");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(settings(), expected) << "scoped HTTP keys stay removed, the rest is back";
  EXPECT_EQ(traceLines().back(), "[SYNC][AUTH_MIGRATION] event=rollback from=filesystem to=http");
}

TEST_F(SyncAuthorityMigrationTest, AMoveTowardAnotherTargetFirstRollsThePendingOneBack) {
  // A move from no sync toward the folder "/old" was cut off after it had
  // already written the new path and the authority.
  write(kSyncPathPreference, std::string("/new"));
  write(kSyncAuthorityPreference, std::string("filesystem"));
  write(kSyncAuthorityMigrationPreference, std::string(R"({"from":"none","to":"filesystem","phase":"applying"})"));
  write(kSyncAuthorityMigrationSnapshotPreference,
        std::string(R"({"syncRoot":"/old","httpEnabled":false,"httpCursor":"c0","httpIntervalSeconds":30,)"
                    R"("authority":"none"})"));
  std::optional<std::string> folderSeenByTheStep;
  migration_test::ApplyStep failing = [&](SyncPreferences& preferences) -> Task<void> {
    folderSeenByTheStep = preferences.getString(kSyncPathPreference);
    co_await preferences.remove(kSyncPathPreference);
    throw std::runtime_error("refused");
  };
  EXPECT_THROW(runTask(migration().run(SyncAuthority::http, failing)), std::runtime_error);

  EXPECT_EQ(folderSeenByTheStep, "/old") << "the pending snapshot is restored before the new one is taken";
  EXPECT_EQ(traceLines(), (std::vector<std::string>{
                              "[SYNC][AUTH_MIGRATION] event=rollback_conflicting_pending from=none "
                              "pending_to=filesystem requested_to=http",
                              "[SYNC][AUTH_MIGRATION] event=prepare from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=apply from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=rollback from=filesystem to=http",
                          }));
  // The new snapshot holds the restored settings and the authority read
  // before the pending move was rolled back.
  EXPECT_EQ(settings(), (PreferenceMap{{kSyncPathPreference, std::string("/old")},
                                       {kHttpSyncEnabledPreference, false},
                                       {kLegacyHttpSyncCursorPreference, std::string("c0")},
                                       {kLegacyHttpSyncIntervalPreference, std::int64_t{30}},
                                       {kSyncAuthorityPreference, std::string("filesystem")}}));
}

TEST_F(SyncAuthorityMigrationTest, AMoveTowardThePendingTargetContinuesWithItsSnapshot) {
  write(kSyncPathPreference, std::string("/share"));
  write(kSyncAuthorityMigrationPreference, std::string(R"({"from":"filesystem","to":"http","phase":"preparing"})"));
  write(kSyncAuthorityMigrationSnapshotPreference,
        std::string(R"({"syncRoot":"/earlier","httpEnabled":false,"httpCursor":null,"httpIntervalSeconds":null,)"
                    R"("authority":"filesystem"})"));
  migration_test::ApplyStep failing = [](SyncPreferences&) -> Task<void> { throw std::runtime_error("refused"); };
  EXPECT_THROW(runTask(migration().run(SyncAuthority::http, failing)), std::runtime_error);
  EXPECT_EQ(traceLines().front(), "[SYNC][AUTH_MIGRATION] event=apply from=filesystem to=http");
  EXPECT_EQ(settings(), (PreferenceMap{{kSyncPathPreference, std::string("/earlier")},
                                       {kHttpSyncEnabledPreference, false},
                                       {kSyncAuthorityPreference, std::string("filesystem")}}));
}

struct ResumeCase {
  const char* name;
  std::optional<std::string> state;
  std::optional<std::string> snapshot;
  // Either the trace line of the resume or none.
  std::optional<std::string> resumeLine;
  // What the settings hold afterwards (the documents must be gone).
  PreferenceMap after;
  bool fails = false;
};

TEST_F(SyncAuthorityMigrationTest, AResumeSettlesWhatTheDocumentsRecord) {
  const std::string folderSnapshot =
      R"({"syncRoot":"/share","httpEnabled":false,"httpCursor":"c1","httpIntervalSeconds":60,"authority":"filesystem"})";
  const std::string bareSnapshot =
      R"({"syncRoot":null,"httpEnabled":true,"httpCursor":null,"httpIntervalSeconds":null,"authority":"http"})";
  // Before each case: the folder "/current", the HTTP switch off, a legacy
  // cursor and interval, scoped keys and the authority "filesystem".
  const PreferenceMap untouched = [&] {
    seedFolderSettings();
    PreferenceMap seeded = settings();
    return seeded;
  }();
  // The failed folder resume wrote nothing before it stopped, so the scoped
  // keys are still there.
  PreferenceMap bareRestored{{kHttpSyncEnabledPreference, true}, {kSyncAuthorityPreference, std::string("http")}};
  for (const char* key : kScopedKeys) bareRestored.emplace(key, std::string("v"));
  const ResumeCase cases[] = {
      {"a move to http in preparing commits", R"({"from":"filesystem","to":"http","phase":"preparing"})",
       folderSnapshot, "event=resume from=filesystem to=http phase=preparing",
       {{kHttpSyncEnabledPreference, true}, {kSyncAuthorityPreference, std::string("http")}}},
      {"another phase text reads as preparing", R"({"from":"filesystem","to":"http","phase":"done"})",
       folderSnapshot, "event=resume from=filesystem to=http phase=preparing",
       {{kHttpSyncEnabledPreference, true}, {kSyncAuthorityPreference, std::string("http")}}},
      {"another target reads as a move to none", R"({"from":"filesystem","to":"ftp","phase":"applying"})",
       folderSnapshot, "event=resume from=filesystem to=none phase=applying",
       {{kHttpSyncEnabledPreference, false}, {kSyncAuthorityPreference, std::string("none")}}},
      {"a move to the folder re-applies the snapshot's folder",
       R"({"from":"http","to":"filesystem","phase":"applying"})", folderSnapshot,
       "event=resume from=http to=filesystem phase=applying",
       {{kSyncPathPreference, std::string("/share")},
        {kHttpSyncEnabledPreference, false},
        {kSyncAuthorityPreference, std::string("filesystem")}}},
      {"a move to the folder without a snapshot folder rolls back",
       R"({"from":"http","to":"filesystem","phase":"applying"})", bareSnapshot,
       "event=resume from=http to=filesystem phase=applying", bareRestored, true},
      {"a state without its snapshot is dropped", R"({"from":"filesystem","to":"http","phase":"applying"})",
       std::nullopt, std::nullopt, untouched},
      {"a snapshot without its state is dropped", std::nullopt, folderSnapshot, std::nullopt, untouched},
      {"a state that is no JSON counts as none", "{from", folderSnapshot, std::nullopt, untouched},
      {"a state that is no object counts as none", R"(["http"])", folderSnapshot, std::nullopt, untouched},
      {"a member of the wrong type counts as none", R"({"from":"filesystem","to":7})", folderSnapshot,
       std::nullopt, untouched},
      {"a snapshot member of the wrong type counts as none",
       R"({"from":"filesystem","to":"http","phase":"applying"})", R"({"syncRoot":5,"authority":"http"})",
       std::nullopt, untouched},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seedFolderSettings();
    if (c.state) write(kSyncAuthorityMigrationPreference, *c.state);
    if (c.snapshot) write(kSyncAuthorityMigrationSnapshotPreference, *c.snapshot);
    if (c.fails) {
      try {
        runTask(migration().resumePending());
        ADD_FAILURE() << "the resume succeeded";
      } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Cannot resume filesystem migration without snapshot sync path");
      }
    } else {
      runTask(migration().resumePending());
    }
    EXPECT_EQ(settings(), c.after);
    if (c.resumeLine) {
      ASSERT_FALSE(traceLines().empty());
      EXPECT_EQ(traceLines().front(), "[SYNC][AUTH_MIGRATION] " + *c.resumeLine);
    } else {
      EXPECT_TRUE(traceLines().empty());
    }
  }
}

TEST_F(SyncAuthorityMigrationTest, TwoMovesStartedTogetherRunOneAfterTheOther) {
  seedFolderSettings();
  Completer<void> release;
  Task<void> released = release.future();
  migration_test::ApplyStep waiting = [&](SyncPreferences& preferences) -> Task<void> {
    co_await std::move(released);
    co_await migration_test::switchHttpOn(preferences);
  };
  migration_test::ApplyStep toFolder = [](SyncPreferences& preferences) -> Task<void> {
    co_await preferences.setBool(kHttpSyncEnabledPreference, false);
    co_await preferences.setString(kSyncPathPreference, "/chosen");
  };
  std::vector<Task<void>> both;
  both.push_back(migration().run(SyncAuthority::http, waiting));
  both.push_back(migration().run(SyncAuthority::filesystem, toFolder));
  both.push_back([](Completer<void> open) -> Task<void> {
    open.complete();
    co_return;
  }(release));
  runTask(whenAll(std::move(both)));
  EXPECT_EQ(traceLines(), (std::vector<std::string>{
                              "[SYNC][AUTH_MIGRATION] event=prepare from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=apply from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=commit from=filesystem to=http",
                              "[SYNC][AUTH_MIGRATION] event=prepare from=http to=filesystem",
                              "[SYNC][AUTH_MIGRATION] event=apply from=http to=filesystem",
                              "[SYNC][AUTH_MIGRATION] event=commit from=http to=filesystem",
                          }));
  EXPECT_EQ(settings().at(kSyncAuthorityPreference), PreferenceValue(std::string("filesystem")));
  EXPECT_EQ(settings().at(kSyncPathPreference), PreferenceValue(std::string("/chosen")));
}

}  // namespace
}  // namespace qv
