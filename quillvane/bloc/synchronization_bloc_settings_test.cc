// The sync settings over a real preference file, a hold store and evidence
// store over in-memory secure storage, and guards the test allows or
// refuses: the single-authority rule and the HTTP switch over preference
// states, what each change clears, the per-scope HTTP state, the folder
// publication guard and the recovery entry points.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/hlc_base32.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

// A named namespace: the suite is called as the enumeration is.
namespace qv::sync_settings_test {

using namespace std::chrono_literals;
using recovery_hold::LocalRecoveryPendingStateStore;

constexpr char kProfile[] = "profile-1";
constexpr char kNode[] = "node-a";
constexpr char kScope[] = "ws-personal";
const std::string kScopedCursor = std::string("quillvane_http_sync_cursor_v2::") + kScope + "::" + kNode;
const std::string kScopedUpload = std::string("quillvane_http_upload_cursor_v1::") + kScope + "::" + kNode;
const std::string kScopedInterval = std::string("quillvane_http_sync_interval_seconds_v2::") + kScope + "::" + kNode;
const std::string kScopedUser = std::string("quillvane_http_preferred_system_user_v1::") + kScope + "::" + kNode;
const std::string kOtherScopeCursor = std::string("quillvane_http_sync_cursor_v2::ws-team::") + kNode;

class SyncAuthority : public ::testing::Test {
 protected:
  SyncAuthority() {
    SynchronizationBlocCollaborators with;
    with.preferences = store_;
    with.holdStore = hold_;
    with.evidenceStore = evidence_;
    with.ordinarySyncGuard = [this]() -> Task<void> {
      ++ordinaryRuns_;
      if (!ordinaryAllowed_) throw std::runtime_error("ordinary refused");
      co_return;
    };
    with.httpSyncGuard = [this]() -> Task<void> {
      ++httpRuns_;
      if (!httpAllowed_) throw HttpSyncAccountAccessUnavailable();
      co_return;
    };
    sync_ = std::make_unique<SynchronizationBloc>(std::move(with));
    counting_ = sync_->syncSettingsChanged().listen([this](const SyncSettingsChange&) { ++notifications_; });
    runTask(evidence_->initializeNeverBound());
  }

  void seed(PreferenceMap values) { runTask(store_->apply(std::move(values))); }
  PreferenceMap settings() const { return PreferenceStore(store_->file()).values(); }
  void openHold() {
    runTask(hold_->writeStaging(recovery_hold::test::stagingBundle(kProfile),
                                recovery_hold::test::stagingState(kProfile)));
  }
  int notifications() const { return notifications_; }

  // A folder user with HTTP state left from before and the switch on.
  PreferenceMap bothSet() const {
    return {{kSyncPathPreference, std::string("/srv/share")},
            {kHttpSyncEnabledPreference, true},
            {kLegacyHttpSyncCursorPreference, std::string("c-legacy")},
            {kLegacyHttpSyncIntervalPreference, std::int64_t{60}},
            {kScopedCursor, std::string("c1")},
            {kScopedUpload, std::string("u1")},
            {kScopedInterval, std::int64_t{30}},
            {kScopedUser, std::string("user-7")},
            {kSyncAuthorityPreference, std::string("filesystem")}};
  }

  test::TempDir dir_;
  std::shared_ptr<PreferenceStore> store_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<LocalRecoveryPendingStateStore> hold_ =
      std::make_shared<LocalRecoveryPendingStateStore>(kProfile, storage_);
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidence_ =
      std::make_shared<PersonalRemoteBindingEvidenceStore>(kProfile, storage_);
  bool ordinaryAllowed_ = true;
  bool httpAllowed_ = true;
  int ordinaryRuns_ = 0;
  int httpRuns_ = 0;
  std::unique_ptr<SynchronizationBloc> sync_;
  int notifications_ = 0;
  Subscription counting_;
};

TEST_F(SyncAuthority, AnEmptyStoreHasNoSyncAndNoEncryption) {
  EXPECT_FALSE(sync_->isHttpSyncEnabled());
  EXPECT_FALSE(sync_->isHttpSyncSuspended());
  EXPECT_EQ(sync_->getSyncAuthority(), qv::SyncAuthority::none);
  EXPECT_FALSE(runTask(sync_->isAnySyncEnabled()));
  EXPECT_FALSE(sync_->isEncryptionEnabled());
  EXPECT_FALSE(sync_->isEncryptionForced());
}

// The single-authority rule and switching HTTP on, over the same states.
TEST_F(SyncAuthority, TheRuleAndTheSwitchOverPreferenceStates) {
  struct Case {
    const char* name;
    bool switchOn;  // setHttpSyncEnabled(true) instead of enforceSingleSyncAuthority
    bool bothSet;
    bool httpAllowed;
    bool held;
    // The rule's answer; none for the switch.
    std::optional<qv::SyncAuthority> result;
    bool changed;  // false: no key written
    bool guardsRun;
  };
  const Case cases[] = {
      {"empty store", false, false, true, false, qv::SyncAuthority::none, true, true},
      {"both set, HTTP allowed", false, true, true, false, qv::SyncAuthority::http, true, true},
      {"both set, HTTP refused", false, true, false, false, qv::SyncAuthority::none, false, true},
      {"both set, a pending hold", false, true, true, true, qv::SyncAuthority::none, false, false},
      {"switch on, HTTP allowed", true, true, true, false, std::nullopt, true, true},
      {"switch on, HTTP refused", true, true, false, false, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    store_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
    storage_ = std::make_shared<test::InMemorySecureStorage>();
    hold_ = std::make_shared<LocalRecoveryPendingStateStore>(kProfile, storage_);
    SynchronizationBlocCollaborators with;
    with.preferences = store_;
    with.holdStore = hold_;
    with.ordinarySyncGuard = [this]() -> Task<void> {
      ++ordinaryRuns_;
      co_return;
    };
    with.httpSyncGuard = [this]() -> Task<void> {
      ++httpRuns_;
      if (!httpAllowed_) throw HttpSyncAccountAccessUnavailable();
      co_return;
    };
    SynchronizationBloc sync(std::move(with));
    httpAllowed_ = c.httpAllowed;
    ordinaryRuns_ = httpRuns_ = 0;
    if (c.bothSet) seed(bothSet());
    if (c.held) openHold();
    const PreferenceMap before = settings();

    if (c.switchOn) {
      if (c.httpAllowed) {
        runTask(sync.setHttpSyncEnabled(true));
      } else {
        EXPECT_THROW(runTask(sync.setHttpSyncEnabled(true)), HttpSyncAccountAccessUnavailable);
      }
    } else {
      EXPECT_EQ(runTask(sync.enforceSingleSyncAuthority()), *c.result);
    }
    EXPECT_EQ(ordinaryRuns_ > 0, c.guardsRun);
    if (!c.changed) {
      EXPECT_EQ(settings(), before);
      continue;
    }
    if (!c.bothSet) {
      EXPECT_EQ(settings(), (PreferenceMap{{kSyncAuthorityPreference, std::string("none")},
                                           {kEncryptionForcedPreference, false}}));
      continue;
    }
    PreferenceMap expected{{kHttpSyncEnabledPreference, true},
                           {kSyncAuthorityPreference, std::string("http")},
                           {kEncryptionForcedPreference, true}};
    if (c.switchOn) expected.emplace(kHttpSyncSuspendedPreference, false);
    EXPECT_EQ(settings(), expected) << "folder, legacy and scoped HTTP state gone";
    EXPECT_TRUE(sync.isEncryptionEnabled()) << "encryption follows the sync that runs";
  }
}

TEST_F(SyncAuthority, TheRuleRecordsTheOneTransportThatIsSet) {
  seed({{kSyncPathPreference, std::string("/srv/share")}});
  EXPECT_EQ(runTask(sync_->enforceSingleSyncAuthority()), qv::SyncAuthority::filesystem);
  EXPECT_EQ(sync_->getSyncAuthority(), qv::SyncAuthority::filesystem);
  EXPECT_TRUE(sync_->isEncryptionForced());

  runTask(store_->remove(kSyncPathPreference));
  seed({{kHttpSyncEnabledPreference, true}});
  EXPECT_EQ(runTask(sync_->enforceSingleSyncAuthority()), qv::SyncAuthority::http);
  EXPECT_EQ(settings().at(kSyncAuthorityPreference), PreferenceValue(std::string("http")));
  EXPECT_EQ(notifications(), 0) << "the rule sends no change notification";
}

TEST_F(SyncAuthority, APendingHoldReportsNoSyncWhileTheSettingsStay) {
  seed({{kHttpSyncEnabledPreference, true}, {kSyncPathPreference, std::string("/srv/share")}});
  openHold();
  EXPECT_FALSE(runTask(sync_->isHttpSyncActive()));
  EXPECT_FALSE(runTask(sync_->isAnySyncEnabled()));
  EXPECT_FALSE(sync_->isEncryptionEnabled()) << "the preference alone";
  EXPECT_THROW(runTask(sync_->assertOrdinarySyncAllowed()), LocalRecoveryPendingException);
  EXPECT_THROW(runTask(sync_->assertAutomaticWrapPublicationAllowed()), LocalRecoveryPendingException);
  EXPECT_THROW(runTask(sync_->setEncryptionEnabled(true)), LocalRecoveryPendingException);
  EXPECT_TRUE(sync_->isHttpSyncEnabled());
}

// What each change clears, key by key.
TEST_F(SyncAuthority, EachChangeClearsItsOwnPartOfTheHttpState) {
  struct Case {
    const char* name;
    std::function<Task<void>(SynchronizationBloc&)> change;
    std::vector<std::string> gone;
    PreferenceMap written;
  };
  const std::vector<std::string> legacy{kLegacyHttpSyncCursorPreference, kLegacyHttpSyncIntervalPreference};
  const std::vector<std::string> scoped{kScopedCursor, kScopedUpload, kScopedInterval, kScopedUser, kOtherScopeCursor};
  auto all = [&](std::vector<std::string> first, const std::vector<std::string>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };
  const Case cases[] = {
      {"switch on", [](SynchronizationBloc& s) { return s.setHttpSyncEnabled(true); },
       all(all({kSyncPathPreference}, legacy), scoped),
       {{kHttpSyncSuspendedPreference, false}, {kSyncAuthorityPreference, std::string("http")}}},
      {"switch off", [](SynchronizationBloc& s) { return s.setHttpSyncEnabled(false); },
       all(all({kHttpSyncSuspendedPreference}, legacy), scoped),
       {{kHttpSyncEnabledPreference, false}, {kSyncAuthorityPreference, std::string("none")}}},
      {"one scope cleared", [](SynchronizationBloc& s) { return s.clearHttpSyncState(kNode, kScope); },
       {kScopedCursor, kScopedUpload, kScopedInterval, kScopedUser}, {}},
      {"all cleared", [](SynchronizationBloc& s) { return s.clearHttpSyncState(kNode, ""); }, all(legacy, scoped),
       {}},
      {"sync left off", [](SynchronizationBloc& s) { return s.leaveSyncDisabledAfterRecovery(); },
       {kSyncPathPreference, kHttpSyncSuspendedPreference},
       {{kHttpSyncEnabledPreference, false}, {kSyncAuthorityPreference, std::string("none")}}},
      {"HTTP restored", [](SynchronizationBloc& s) { return s.restoreHttpAfterRecovery(kNode, kScope, "u9"); },
       {kSyncPathPreference, kScopedCursor},
       {{kScopedUpload, std::string("u9")},
        {kHttpSyncSuspendedPreference, false},
        {kSyncAuthorityPreference, std::string("http")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : settings()) runTask(store_->remove(key));
    PreferenceMap start = bothSet();
    start[kSyncAuthorityPreference] = std::string("http");
    start.emplace(kHttpSyncSuspendedPreference, true);
    start.emplace(kOtherScopeCursor, std::string("t1"));
    seed(start);
    runTask(c.change(*sync_));
    PreferenceMap expected = start;
    for (const std::string& key : c.gone) expected.erase(key);
    for (const auto& [key, value] : c.written) expected[key] = value;
    PreferenceMap after = settings();
    after.erase(kEncryptionForcedPreference);
    EXPECT_EQ(after, expected);
  }
}

// The rebaseline of a recovery is the newest adopted record's clock text;
// the sync reads the upload cursor in the encoded form.
TEST_F(SyncAuthority, ARecoveryRebaselineBecomesAnUploadCursorTheSyncReads) {
  const std::string newest = "2026-12-31T07:31:00.912384Z-0003-node-a";
  runTask(sync_->restoreHttpAfterRecovery(kNode, kScope, newest));
  const std::optional<std::string> cursor = sync_->getHttpUploadCursor(kNode, kScope);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(schema::decodeHlc(*cursor).toString(), newest);
  // A cursor already in the encoded form is kept as it is.
  runTask(sync_->restoreHttpAfterRecovery(kNode, kScope, *cursor));
  EXPECT_EQ(sync_->getHttpUploadCursor(kNode, kScope), cursor);
  runTask(sync_->restoreHttpAfterRecovery(kNode, kScope, std::nullopt));
  EXPECT_EQ(sync_->getHttpUploadCursor(kNode, kScope), std::nullopt);
}

TEST_F(SyncAuthority, TheLegacyCursorAndIntervalMoveToTheFirstScopeReadOnce) {
  seed({{kLegacyHttpSyncCursorPreference, std::string("C")}, {kLegacyHttpSyncIntervalPreference, std::int64_t{60}}});
  EXPECT_EQ(runTask(sync_->getHttpSyncCursor(kNode, kScope)), "C");
  EXPECT_EQ(settings(), (PreferenceMap{{kScopedCursor, std::string("C")}, {kScopedInterval, std::int64_t{60}}}));
  EXPECT_EQ(runTask(sync_->getHttpSyncCursor(kNode, "ws-team")), std::nullopt);
  EXPECT_EQ(settings().size(), 2u);
}

TEST_F(SyncAuthority, AnEmptyLegacyCursorIsDroppedNotCopied) {
  seed({{kLegacyHttpSyncCursorPreference, std::string("")}});
  EXPECT_EQ(runTask(sync_->getHttpSyncCursor(kNode, kScope)), std::nullopt);
  EXPECT_TRUE(settings().empty());
}

TEST_F(SyncAuthority, CursorsAndIntervalsGoToTheirKeys) {
  runTask(sync_->setHttpSyncCursor(kNode, "", "legacy"));
  runTask(sync_->setHttpUploadCursor(kNode, "", "u0"));
  runTask(sync_->setHttpSyncInterval(kNode, kScope, std::chrono::milliseconds(90'900)));
  runTask(sync_->setHttpSyncInterval("", kScope, 45s));
  EXPECT_EQ(settings(), (PreferenceMap{{kLegacyHttpSyncCursorPreference, std::string("legacy")},
                                       {std::string("quillvane_http_upload_cursor_v1::::") + kNode, std::string("u0")},
                                       {kScopedInterval, std::int64_t{90}},
                                       {kLegacyHttpSyncIntervalPreference, std::int64_t{45}}}));
  runTask(sync_->setHttpUploadCursor(kNode, "", ""));
  EXPECT_FALSE(sync_->getHttpUploadCursor(kNode, "").has_value());
}

TEST_F(SyncAuthority, ZeroAndEmptyCursorsAreNoState) {
  seed({{kScopedInterval, std::int64_t{30}}});
  for (const char* cursor : {"", "0"}) {
    SCOPED_TRACE(cursor);
    seed({{kScopedCursor, std::string(cursor)}});
    EXPECT_FALSE(runTask(sync_->hasHttpSyncState(kNode, kScope)));
  }
  runTask(store_->remove(kScopedCursor));
  EXPECT_FALSE(runTask(sync_->hasHttpSyncState(kNode, kScope)));
  runTask(sync_->setHttpSyncCursor(kNode, kScope, "c5"));
  EXPECT_TRUE(runTask(sync_->hasHttpSyncState(kNode, kScope)));
}

TEST_F(SyncAuthority, SuspendingWithTheSwitchOffRemovesTheSuspension) {
  seed({{kHttpSyncSuspendedPreference, false}});
  runTask(sync_->suspendHttpSync());
  EXPECT_FALSE(settings().contains(kHttpSyncSuspendedPreference));
  seed({{kHttpSyncEnabledPreference, true}});
  runTask(sync_->suspendHttpSync());
  EXPECT_TRUE(sync_->isHttpSyncSuspended());
  EXPECT_FALSE(runTask(sync_->isHttpSyncActive()));
  runTask(sync_->resumeHttpSync());
  EXPECT_TRUE(runTask(sync_->isHttpSyncActive()));
  EXPECT_EQ(notifications(), 3);
}

TEST_F(SyncAuthority, AResumeRefusedByTheHttpGuardChangesNothing) {
  seed({{kHttpSyncEnabledPreference, true}, {kHttpSyncSuspendedPreference, true}});
  httpAllowed_ = false;
  const PreferenceMap before = settings();
  EXPECT_THROW(runTask(sync_->resumeHttpSync()), HttpSyncAccountAccessUnavailable);
  EXPECT_EQ(settings(), before);
  EXPECT_EQ(notifications(), 0);
}

TEST_F(SyncAuthority, FolderPublicationStaysRefusedOnceHttpWasTheTarget) {
  runTask(sync_->assertFilesystemPublicationAllowed());
  runTask(sync_->setHttpSyncEnabled(true));
  EXPECT_THROW(runTask(sync_->assertFilesystemPublicationAllowed()), FilesystemSyncHeldForHttpAuthority);
  runTask(sync_->setHttpSyncEnabled(false));
  seed({{kSyncPathPreference, std::string("/srv/other")}});
  EXPECT_EQ(runTask(sync_->enforceSingleSyncAuthority()), qv::SyncAuthority::filesystem);
  try {
    runTask(sync_->assertFilesystemPublicationAllowed());
    ADD_FAILURE() << "folder publication was allowed";
  } catch (const FilesystemSyncHeldForHttpAuthority& e) {
    EXPECT_STREQ(e.what(),
                 "Filesystem sync is paused for this HTTP-bound profile. Connect and sync over HTTP to verify "
                 "encryption access before publishing protected edits.");
  }
}

TEST_F(SyncAuthority, RecoveryEncryptionNeedsTheHoldOfThatOperationAtItsCommittedHistory) {
  openHold();
  const auto mismatch = [&](const std::string& operationId) {
    try {
      runTask(sync_->ensureEncryptionEnabledForRecovery(operationId));
      return std::string("allowed");
    } catch (const StateError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(mismatch(recovery_hold::test::kOperationId), "Recovery encryption update binding mismatch.")
      << "an earlier phase";
  runTask(hold_->writeCandidatePrepared(recovery_hold::test::preparedBundle(kProfile),
                                        recovery_hold::test::preparedState(kProfile)));
  runTask(hold_->writeCandidateHistoryCheckpoint(recovery_hold::test::kCandidateCheckpoint,
                                                 recovery_hold::test::kOperationId));
  runTask(hold_->markLocalHistoryCommitted(recovery_hold::test::kOperationId));
  EXPECT_EQ(mismatch("another-operation"), "Recovery encryption update binding mismatch.");
  EXPECT_FALSE(settings().contains(kEncryptionEnabledPreference));
  EXPECT_EQ(mismatch(recovery_hold::test::kOperationId), "allowed");
  EXPECT_TRUE(sync_->isEncryptionPreferenceEnabled());

  try {
    runTask(SynchronizationBloc(store_).ensureEncryptionEnabledForRecovery("x"));
    ADD_FAILURE() << "no hold store, yet allowed";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Recovery-pending storage is unavailable.");
  }
}

TEST_F(SyncAuthority, RestoringHttpNeedsAScopeAfterTheGuardPassed) {
  const PreferenceMap before = settings();
  try {
    runTask(sync_->restoreHttpAfterRecovery(kNode, ""));
    ADD_FAILURE() << "restored without a scope";
  } catch (const crypto::ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Personal recovery sync scope is required.");
  }
  EXPECT_EQ(httpRuns_, 1);
  EXPECT_EQ(settings(), before);
}

TEST_F(SyncAuthority, TheInspectionReadsAreTheRawKeys) {
  EXPECT_FALSE(sync_->isEncryptionPreferenceEnabled());
  EXPECT_FALSE(sync_->hasFilesystemSyncBookmark());
  seed({{kEncryptionEnabledPreference, true}, {kSyncPathBookmarkPreference, std::string("bm")}});
  EXPECT_TRUE(sync_->isEncryptionPreferenceEnabled());
  EXPECT_TRUE(sync_->hasFilesystemSyncBookmark());
}

}  // namespace qv::sync_settings_test
