// A child process moves the sync authority over a real preference file and
// is killed after one of the move's preference writes; the parent then runs
// what the governor runs before the next start, the single-authority rule,
// and checks that the settings ended committed or rolled back, with no
// document left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_authority_migration.h"
#include "quillvane/synchronization/sync_authority_migration_test_support.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "testing/fakes/spawn_self.h"

namespace qv {
namespace {

using migration_test::kScopedKeys;

constexpr char kRootVariable[] = "QV_AUTH_MIGRATION_CRASH_ROOT";
constexpr char kKillAfterVariable[] = "QV_AUTH_MIGRATION_CRASH_AFTER";
constexpr char kTargetVariable[] = "QV_AUTH_MIGRATION_CRASH_TARGET";

// The live store, with the process killed right after its n-th write.
class KillingPreferences final : public SyncPreferences {
 public:
  KillingPreferences(std::shared_ptr<SyncPreferences> inner, int killAfter)
      : inner_(std::move(inner)), killAfter_(killAfter) {}

  std::optional<std::string> getString(std::string_view key) const override { return inner_->getString(key); }
  std::optional<bool> getBool(std::string_view key) const override { return inner_->getBool(key); }
  std::optional<std::int64_t> getInt(std::string_view key) const override { return inner_->getInt(key); }
  bool containsKey(std::string_view key) const override { return inner_->containsKey(key); }
  std::vector<std::string> keys() const override { return inner_->keys(); }

  Task<void> setString(std::string key, std::string value) override {
    co_await inner_->setString(std::move(key), std::move(value));
    wrote();
  }
  Task<void> setBool(std::string key, bool value) override {
    co_await inner_->setBool(std::move(key), value);
    wrote();
  }
  Task<void> setInt(std::string key, std::int64_t value) override {
    co_await inner_->setInt(std::move(key), value);
    wrote();
  }
  Task<void> remove(std::string key) override {
    co_await inner_->remove(std::move(key));
    wrote();
  }

 private:
  void wrote() {
    if (++writes_ == killAfter_) ::kill(::getpid(), SIGKILL);
  }

  std::shared_ptr<SyncPreferences> inner_;
  int killAfter_;
  int writes_ = 0;
};

// Choosing a shared folder while HTTP sync was on.
Task<void> chooseFolder(SyncPreferences& preferences) {
  co_await preferences.setBool(kHttpSyncEnabledPreference, false);
  co_await removeLegacyHttpSyncState(preferences);
  co_await removeScopedHttpSyncKeys(preferences);
  co_await preferences.setString(kSyncPathPreference, "/chosen");
}

TEST(AuthorityMigrationCrashChild, MovesUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  if (!root) GTEST_SKIP() << "only as the child of the authority migration crash cases";
  auto store = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(root));
  auto preferences = std::make_shared<KillingPreferences>(livePreferences(store), std::atoi(std::getenv(kKillAfterVariable)));
  SyncAuthorityMigration migration(preferences, nullptr);
  if (std::string(std::getenv(kTargetVariable)) == "http") {
    runTask(migration.run(SyncAuthority::http, migration_test::switchHttpOn));
  } else {
    runTask(migration.run(SyncAuthority::filesystem, chooseFolder));
  }
  std::_Exit(0);
}

// The keys a snapshot restores and the documents; the scoped keys a step
// removed stay removed on a rollback, the suspension is not journaled and
// the forced flag follows the rule.
PreferenceMap journaledKeys(PreferenceMap settings) {
  for (const char* key : kScopedKeys) settings.erase(key);
  settings.erase(kHttpSyncSuspendedPreference);
  settings.erase(kEncryptionForcedPreference);
  return settings;
}

// The session's settings over the store, with HTTP sync allowed.
std::unique_ptr<SynchronizationBloc> settingsOver(std::shared_ptr<PreferenceStore> store,
                                                  std::shared_ptr<AppLogger> logger) {
  SynchronizationBlocCollaborators with;
  with.preferences = std::move(store);
  with.httpSyncGuard = []() -> Task<void> { co_return; };
  with.logger = std::move(logger);
  return std::make_unique<SynchronizationBloc>(std::move(with));
}

class AuthorityMigrationCrash : public migration_test::MigrationWorld {
 protected:
  // Kills a child moving toward `target` after each of its writes in turn
  // and checks each outcome; gives the phases the resumes logged.
  std::set<std::string> killAfterEveryWrite(const std::string& target, const PreferenceMap& committed,
                                            const PreferenceMap& rolledBack) {
    std::set<std::string> resumedPhases;
    for (int killAfter = 1; killAfter < 40; ++killAfter) {
      SCOPED_TRACE("killed after write " + std::to_string(killAfter));
      reset();
      seed_();
      const std::string root = dataRoot().string();
      const pid_t child = test::spawnSelfCase(
          "AuthorityMigrationCrashChild.MovesUntilKilled",
          {std::string(kRootVariable) + "=" + root, std::string(kKillAfterVariable) + "=" + std::to_string(killAfter),
           std::string(kTargetVariable) + "=" + target});
      EXPECT_GT(child, 0);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        EXPECT_GT(killAfter, 10) << "the move ended before every write was tried";
        return resumedPhases;
      }
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;

      open(dataRoot());
      const std::optional<SyncAuthorityMigrationState> pending = migration().readState();
      const bool resumable = pending && migration().readSnapshot();
      std::unique_ptr<SynchronizationBloc> sync = settingsOver(store(), traceLogger());
      try {
        runTask(sync->enforceSingleSyncAuthority());
      } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Cannot resume filesystem migration without snapshot sync path");
      }
      const PreferenceMap after = journaledKeys(settings());
      EXPECT_TRUE(after == committed || after == rolledBack) << ::testing::PrintToString(after);
      if (resumable) {
        const std::string phase = pending->phase == SyncAuthorityMigrationPhase::applying ? "applying" : "preparing";
        EXPECT_FALSE(traceLines().empty());
        if (traceLines().empty()) continue;
        EXPECT_EQ(traceLines().front(), "[SYNC][AUTH_MIGRATION] event=resume from=" +
                                            std::string(syncAuthorityName(pending->from)) + " to=" + target +
                                            " phase=" + phase);
        resumedPhases.insert(phase);
      } else {
        EXPECT_TRUE(traceLines().empty());
      }
    }
    ADD_FAILURE() << "the child never finished its move";
    return resumedPhases;
  }

  std::function<void()> seed_;
};

TEST_F(AuthorityMigrationCrash, AMoveToHttpKilledAfterAnyWriteIsCommittedByTheNextResume) {
  seed_ = [this] { seedFolderSettings(); };
  seedFolderSettings();
  const PreferenceMap before = journaledKeys(settings());
  const PreferenceMap committed{{kHttpSyncEnabledPreference, true}, {kSyncAuthorityPreference, std::string("http")}};
  EXPECT_EQ(killAfterEveryWrite("http", committed, before), (std::set<std::string>{"applying", "preparing"}));
}

TEST_F(AuthorityMigrationCrash, AMoveToAFolderKilledBeforeItsCommitRollsBackWithoutAnEarlierFolder) {
  seed_ = [this] {
    PreferenceMap seed{{kHttpSyncEnabledPreference, true},
                       {kLegacyHttpSyncCursorPreference, std::string("c-legacy")},
                       {kSyncAuthorityPreference, std::string("http")}};
    for (const char* key : kScopedKeys) seed.emplace(key, std::string("v"));
    for (auto& [key, value] : seed) write(key, value);
  };
  seed_();
  const PreferenceMap before = journaledKeys(settings());
  const PreferenceMap committed{{kSyncPathPreference, std::string("/chosen")},
                                {kHttpSyncEnabledPreference, false},
                                {kSyncAuthorityPreference, std::string("filesystem")}};
  EXPECT_EQ(killAfterEveryWrite("filesystem", committed, before), (std::set<std::string>{"applying", "preparing"}));
}

}  // namespace
}  // namespace qv
