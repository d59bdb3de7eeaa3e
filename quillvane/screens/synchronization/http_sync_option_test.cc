// The HTTP sync section's flows over scripted neighbours: the checks before
// turning on, applying with its restore, reset, and sync events.
#include "quillvane/screens/synchronization/http_sync_option.h"
#include "quillvane/screens/synchronization/testing/recording_http_sync_presenter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/scheduler.h"
#include "base/async/timer_handle.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "testing/fakes/temp_dir.h"

namespace qv::synchronization {
namespace {

using synchronization::testing::RecordingPresenter;

using encryption_settings::PersonalAccessBootstrapAction;
using encryption_settings::PersonalAccessBootstrapAvailability;
using qv::testing::FakeAuthorityLifecycle;
using State = PersonalAuthorityState;
using recovery::PersonalCryptoDiagnostic;
using recovery::PersonalCryptoDiagnosticException;
using Category = recovery::PersonalCryptoDiagnosticCategory;
using Action = recovery::PersonalCryptoDiagnosticAction;

// The plaintext Epochs and a migration that protects them after `runFor`,
// or never when `stuck`.
struct ScriptedMigration {
  std::int64_t plaintext = 0;
  bool running = false;
  bool stuck = false;
  Duration runFor = std::chrono::seconds(2);
  int starts = 0;

  PlaintextMigration seam() {
    PlaintextMigration seam;
    seam.countPlaintextEpochs = [this]() -> Task<std::int64_t> { co_return plaintext; };
    seam.start = [this]() -> Task<bool> {
      ++starts;
      if (plaintext == 0 || running) co_return false;
      running = true;
      if (!stuck) {
        timer = Scheduler::current().schedule(runFor, [this] {
          plaintext = 0;
          running = false;
        });
      }
      co_return true;
    };
    seam.isInProgress = [this] { return running; };
    return seam;
  }
  std::optional<TimerHandle> timer;
};

// Dialogs that answer as scripted and record, in order, what was opened.
class ScriptedDialogs final : public encryption_settings::EncryptionSettingsDialogs {
 public:
  Task<bool> showRecoveryUnlockDialog(Gtk::Widget*, encryption_settings::RecoveryUnlockRequest request) override {
    opened.push_back(std::string("unlock") + (request.currentAccountOnly ? "(current account)" : "") +
                     (request.sharedFolderPath ? "(" + *request.sharedFolderPath + ")" : ""));
    EXPECT_TRUE(request.httpSync);
    co_return unlocks;
  }
  Task<bool> showEncryptionOnboardingDialog(Gtk::Widget*, encryption_settings::EncryptionOnboardingRequest request) override {
    opened.push_back("onboarding");
    EXPECT_TRUE(request.requiredForSync);
    if (onboards && migration) migration->plaintext = plaintextAfterOnboarding;
    co_return onboards;
  }
  Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string>) override {
    co_return PersonalAccessBootstrapAvailability{.serverWrapCount = offersChoice ? 1 : 0};
  }
  Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) override {
    co_return availability.serverWrapCount > 0;
  }
  Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget*, PersonalAccessBootstrapAvailability, bool triggeredBySync) override {
    opened.push_back("choice");
    EXPECT_TRUE(triggeredBySync);
    co_return choice;
  }
  Task<void> resumePersonalAccessSetup(Gtk::Widget*) override {
    opened.push_back("resume setup");
    co_return;
  }
  Task<void> openDataAccessScreen(Gtk::Widget*) override {
    opened.push_back("data access");
    if (migration && protectsInDataAccess) migration->plaintext = 0;
    co_return;
  }

  bool unlocks = false;
  bool onboards = false;
  bool offersChoice = false;
  std::optional<PersonalAccessBootstrapAction> choice;
  bool protectsInDataAccess = false;
  std::int64_t plaintextAfterOnboarding = 0;
  ScriptedMigration* migration = nullptr;
  std::vector<std::string> opened;
};

class ScriptedReconciliation final : public PersonalAccessReconciliationCoordinator {
 public:
  Task<void> resume() override {
    ++resumes;
    if (unlockRequiredTimes > 0) {
      --unlockRequiredTimes;
      throw PersonalAccessReconciliationUnlockRequired();
    }
    if (fails) throw std::runtime_error("reconciliation journal unreadable");
    co_return;
  }
  int unlockRequiredTimes = 0;
  bool fails = false;
  int resumes = 0;
};


// One section over real settings in a temporary profile and scripted
// neighbours; everything runs on virtual time.
class HttpSyncOptionWorld {
 public:
  HttpSyncOptionWorld() {
    SynchronizationBlocCollaborators settingsWith;
    settingsWith.preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir.path()));
    settingsWith.httpSyncGuard = [this]() -> Task<void> {
      if (httpGuardRefuses) throw HttpSyncAccountAccessUnavailable();
      co_return;
    };
    settingsWith.logger = log;
    settings = std::make_shared<SynchronizationBloc>(settingsWith);
    dialogs->migration = &migration;
  }

  HttpSyncOptionCollaborators collaborators() {
    HttpSyncOptionCollaborators with;
    with.settings = settings;
    with.transport.nodeId = [] { return std::string("node-a"); };
    with.transport.refreshNetworkSyncState = [this]() -> Task<void> {
      ++refreshes;
      if (!refreshFailures.empty()) {
        std::exception_ptr failure = refreshFailures.front();
        refreshFailures.erase(refreshFailures.begin());
        if (failure) std::rethrow_exception(failure);
      }
      co_return;
    };
    with.transport.resetHttpSync = [this]() -> Task<std::optional<std::string>> {
      ++resets;
      if (resetFailure) std::rethrow_exception(resetFailure);
      co_return resetToken;
    };
    with.transport.events = events;
    with.keys.warmup = []() -> Task<void> { co_return; };
    with.keys.isPersonalAccessSetupIncomplete = [this]() -> Task<bool> { co_return setupIncomplete; };
    with.keys.resolvesCurrentUserMasterKey = [this]() -> Task<bool> { co_return hasUmk; };
    with.keys.assertPersonalAccessSetupComplete = []() -> Task<void> { co_return; };
    with.migration = migration.seam();
    with.log = log;
    with.lifecycle = lifecycle;
    with.reconciliation = reconciliation;
    if (deviceConfirmed)
      with.confirmExistingDeviceForHttpSync = [this]() -> Task<bool> { co_return *deviceConfirmed; };
    with.runHistoricalReencryptionOnce = [this]() -> Task<void> {
      ++reencryptionRuns;
      co_return;
    };
    if (registersDialogs) with.dialogs = dialogs;
    return with;
  }

  std::shared_ptr<HttpSyncOption> open() {
    option = HttpSyncOption::create(collaborators(), presenter);
    run(option->show());
    return option;
  }
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler, std::move(task));
  }
  void toggle(bool value) { run(option->toggle(value)); }

  qv::test::TempDir dir;
  std::shared_ptr<qv::test::RecordingSink> sink = std::make_shared<qv::test::RecordingSink>();
  std::shared_ptr<AppLogger> log = std::make_shared<AppLogger>(LogLevel::trace, sink);
  VirtualScheduler scheduler;
  std::shared_ptr<SynchronizationBloc> settings;
  std::shared_ptr<SyncEventPipe> events = std::make_shared<SyncEventPipe>();
  std::shared_ptr<FakeAuthorityLifecycle> lifecycle;
  std::shared_ptr<ScriptedReconciliation> reconciliation;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  bool registersDialogs = true;
  ScriptedMigration migration;
  RecordingPresenter presenter;
  bool setupIncomplete = false;
  bool hasUmk = true;
  bool httpGuardRefuses = false;
  std::optional<bool> deviceConfirmed;
  std::vector<std::exception_ptr> refreshFailures;
  std::exception_ptr resetFailure;
  std::optional<std::string> resetToken;
  int refreshes = 0;
  int resets = 0;
  int reencryptionRuns = 0;
  std::shared_ptr<HttpSyncOption> option;
};

std::shared_ptr<FakeAuthorityLifecycle> lifecycleAt(State state,
                                                    PersonalAuthorityNextAction next = PersonalAuthorityNextAction::none) {
  return std::make_shared<FakeAuthorityLifecycle>(state, next);
}

// --- The checks before turning on, one row per branch

struct PreparationCase {
  std::string name;
  std::function<void(HttpSyncOptionWorld&)> arrange;
  bool turnsOn;
  std::optional<std::string> message;
  std::vector<std::string> opened;
  std::vector<std::int64_t> plaintextDialogs = {};
};

const char kCheckAccessText[] = "Could not check your access setup. Check Data access and try again. Sync stays off.";

const std::vector<PreparationCase>& preparationCases() {
  static const std::vector<PreparationCase> cases = {
      {"restored and protected turns on", [](HttpSyncOptionWorld& w) { w.lifecycle = lifecycleAt(State::restored); },
       true, std::nullopt, {}},
      {"no lifecycle and no key", [](HttpSyncOptionWorld& w) { w.hasUmk = false; }, false,
       kAccountAccessUnverifiedMessage, {}},
      {"no lifecycle, set-up incomplete although a key resolves",
       [](HttpSyncOptionWorld& w) { w.setupIncomplete = true; }, false, kAccountAccessUnverifiedMessage, {}},
      {"recovery in progress", [](HttpSyncOptionWorld& w) { w.lifecycle = lifecycleAt(State::recoveryInProgress); },
       false, "Finish Data access recovery before turning on sync. Sync stays off.", {}},
      {"pending until connectivity returns",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::pending, PersonalAuthorityNextAction::retryAfterConnectivityReturns);
       },
       false, "Could not check your access setup. The service is unavailable. Try again later. Sync stays off.", {}},
      {"pending for inspection",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::pending, PersonalAuthorityNextAction::inspectPersonalAuthority);
       },
       false, kCheckAccessText, {}},
      {"contained", [](HttpSyncOptionWorld& w) { w.lifecycle = lifecycleAt(State::contained); }, false,
       kCheckAccessText, {}},
      {"set-up in progress resumes, then admission passes",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::setupInProgress);
         w.reconciliation = std::make_shared<ScriptedReconciliation>();
         w.reconciliation->fails = false;
       },
       true, std::nullopt, {"resume setup"}},
      {"set-up in progress, admission refused",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::setupInProgress);
         w.httpGuardRefuses = true;
       },
       false, kAccountAccessUnverifiedMessage, {"resume setup"}},
      {"set-up in progress, then another failure",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::setupInProgress);
         w.reconciliation = std::make_shared<ScriptedReconciliation>();
         w.reconciliation->fails = true;
       },
       false, kAccessSetupUnfinishedMessage, {"resume setup"}},
      {"reconciliation fails", [](HttpSyncOptionWorld& w) {
         w.reconciliation = std::make_shared<ScriptedReconciliation>();
         w.reconciliation->fails = true;
       },
       false, kDataProtectionCheckFailedMessage, {}},
      {"reconciliation unlock cancelled",
       [](HttpSyncOptionWorld& w) {
         w.reconciliation = std::make_shared<ScriptedReconciliation>();
         w.reconciliation->unlockRequiredTimes = 1;
         w.run(w.settings->setSyncPath("/srv/shared"));
       },
       false, std::nullopt, {"unlock(/srv/shared)"}},
      {"reconciliation unlock succeeds",
       [](HttpSyncOptionWorld& w) {
         w.reconciliation = std::make_shared<ScriptedReconciliation>();
         w.reconciliation->unlockRequiredTimes = 1;
         w.dialogs->unlocks = true;
       },
       true, std::nullopt, {"unlock"}},
      {"access set elsewhere, device confirmed",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::restored);
         w.hasUmk = false;
         w.deviceConfirmed = true;
       },
       true, std::nullopt, {}},
      {"access set elsewhere, unlock cancelled",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::restored);
         w.hasUmk = false;
         w.deviceConfirmed = false;
       },
       false, std::nullopt, {"unlock(current account)"}},
      {"access set elsewhere, no provisioning, unlock succeeds",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notRequired);
         w.hasUmk = false;
         w.dialogs->unlocks = true;
       },
       true, std::nullopt, {"unlock(current account)"}},
      {"no access yet, set-up cancelled",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
       },
       false, std::nullopt, {"onboarding"}},
      {"no access yet, set-up done starts the migration, protection then cancelled",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.dialogs->onboards = true;
         w.dialogs->plaintextAfterOnboarding = 4;
         w.migration.runFor = std::chrono::minutes(10);
       },
       false, std::nullopt, {"onboarding"}, {4}},
      {"existing access offered, no choice",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.dialogs->offersChoice = true;
       },
       false, std::nullopt, {"choice"}},
      {"existing access recovered",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.dialogs->offersChoice = true;
         w.dialogs->choice = PersonalAccessBootstrapAction::recoverExisting;
         w.dialogs->unlocks = true;
       },
       true, std::nullopt, {"choice", "unlock"}},
      {"existing access, unlock cancelled",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.dialogs->offersChoice = true;
         w.dialogs->choice = PersonalAccessBootstrapAction::recoverExisting;
       },
       false, std::nullopt, {"choice", "unlock"}},
      {"new access chosen and set up",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.dialogs->offersChoice = true;
         w.dialogs->choice = PersonalAccessBootstrapAction::createNew;
         w.dialogs->onboards = true;
       },
       true, std::nullopt, {"choice", "onboarding"}},
      {"no dialogs registered counts as cancelled",
       [](HttpSyncOptionWorld& w) {
         w.lifecycle = lifecycleAt(State::notSetUp);
         w.hasUmk = false;
         w.registersDialogs = false;
       },
       false, std::nullopt, {}},
      {"plaintext left, protection cancelled", [](HttpSyncOptionWorld& w) { w.migration.plaintext = 3; }, false,
       std::nullopt, {}, {3}},
      {"plaintext protected now",
       [](HttpSyncOptionWorld& w) {
         w.migration.plaintext = 3;
         w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
       },
       true, std::nullopt, {}, {3}},
      {"plaintext migration still running at the limit",
       [](HttpSyncOptionWorld& w) {
         w.migration.plaintext = 3;
         w.migration.stuck = true;
         w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
       },
       false, kDataProtectionCheckFailedMessage, {}, {3}},
      {"plaintext protected in Data access",
       [](HttpSyncOptionWorld& w) {
         w.migration.plaintext = 3;
         w.presenter.plaintextAnswer = PlaintextProtectionAction::openSettings;
         w.dialogs->protectsInDataAccess = true;
       },
       true, std::nullopt, {"data access"}, {3}},
      {"plaintext left after Data access",
       [](HttpSyncOptionWorld& w) {
         w.migration.plaintext = 3;
         w.presenter.plaintextAnswer = PlaintextProtectionAction::openSettings;
       },
       false, std::nullopt, {"data access"}, {3}},
  };
  return cases;
}

TEST(HttpSyncOptionPreparationTest, EveryBranchEndsAsTheTableSays) {
  for (const PreparationCase& c : preparationCases()) {
    SCOPED_TRACE(c.name);
    HttpSyncOptionWorld w;
    c.arrange(w);
    w.open();
    w.toggle(true);
    EXPECT_EQ(w.settings->isHttpSyncEnabled(), c.turnsOn);
    EXPECT_EQ(w.option->state().enabled, c.turnsOn);
    EXPECT_EQ(w.refreshes, c.turnsOn ? 1 : 0);
    EXPECT_EQ(w.option->state().errorMessage, c.message);
    EXPECT_EQ(w.dialogs->opened, c.opened);
    EXPECT_EQ(w.presenter.plaintextDialogs, c.plaintextDialogs);
    EXPECT_TRUE(w.presenter.snackBars.empty());
    EXPECT_FALSE(w.option->isWorking());
  }
}

TEST(HttpSyncOptionPreparationTest, MigrationWaitGivesUpAfterTwoMinutesAndLogsWhatIsLeft) {
  HttpSyncOptionWorld w;
  w.migration.plaintext = 5;
  w.migration.stuck = true;
  w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
  w.open();
  const Instant before = w.scheduler.now();
  w.toggle(true);
  const Duration waited = w.scheduler.now() - before;
  EXPECT_GE(waited, kPlaintextMigrationWaitLimit);
  EXPECT_LT(waited, kPlaintextMigrationWaitLimit + std::chrono::seconds(1));
  EXPECT_TRUE(w.sink->contains("[HTTP Sync] Setup before enabling sync failed type=runtime_error"));
}

TEST(HttpSyncOptionPreparationTest, CompletedMigrationIsLoggedWithTheCountAsked) {
  HttpSyncOptionWorld w;
  w.migration.plaintext = 2;
  w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
  w.open();
  w.toggle(true);
  EXPECT_TRUE(w.settings->isHttpSyncEnabled());
  EXPECT_TRUE(w.sink->contains("[HTTP Sync] Local plaintext migration completed before enabling sync (migrated=2)"));
}

TEST(HttpSyncOptionPreparationTest, AuthorityRefusalIsLoggedWithItsState) {
  HttpSyncOptionWorld w;
  w.lifecycle = lifecycleAt(State::recoveryInProgress);
  w.open();
  w.toggle(true);
  EXPECT_TRUE(w.sink->contains("[HTTP Sync] Setup before enabling sync failed "
                               "type=PersonalAuthorityReconstructionSyncException authority_state=recoveryInProgress"));
}

TEST(HttpSyncOptionPreparationTest, TapsDuringAPreparationAreIgnored) {
  HttpSyncOptionWorld w;
  w.migration.plaintext = 3;
  w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
  w.migration.runFor = std::chrono::seconds(30);
  w.open();
  // The second tap arrives while the first waits for the migration.
  std::optional<TimerHandle> secondTap;
  w.presenter.onPlaintextDialog = [&] {
    secondTap = Scheduler::current().schedule(std::chrono::seconds(5), [&] {
      EXPECT_TRUE(w.option->isWorking());
      detach(w.option->toggle(true));
      detach(w.option->toggle(false));
    });
  };
  w.toggle(true);
  EXPECT_EQ(w.presenter.plaintextDialogs.size(), 1u);
  EXPECT_EQ(w.migration.starts, 1);
  EXPECT_EQ(w.refreshes, 1);
  EXPECT_TRUE(w.settings->isHttpSyncEnabled());
}

// --- Applying

TEST(HttpSyncOptionApplyTest, ServerFailuresRestoreThePreviousPosition) {
  struct Case {
    std::string name;
    bool value;
    std::exception_ptr failure;
    std::string message;
    bool snackBar;
  };
  const Case cases[] = {
      {"503 turning on", true, std::make_exception_ptr(ApiException(503)),
       "The sync service is unavailable right now. Try again later. Sync stays off.", true},
      {"404 turning on", true, std::make_exception_ptr(ApiException(404)),
       "This server does not support the required sync service. Use a compatible server before trying to turn on "
       "sync. Sync stays off.",
       true},
      {"401 workspace access denied", true, std::make_exception_ptr(ApiException(401, "WORKSPACE_ACCESS_DENIED")),
       "Authentication failed. Your session may have expired. Sign in again and retry.", false},
      {"connection lost turning off", false, std::make_exception_ptr(std::runtime_error("reset by peer")),
       "Could not turn off sync. Check your connection and try again.", true},
      {"500 turning off", false, std::make_exception_ptr(ApiException(500)),
       "The sync service is unavailable right now. Try again later. Sync remains on.", true},
      {"update required", true, std::make_exception_ptr(SyncUpdateRequiredException(SyncEventSource::network, 7)),
       "The sync server uses a newer version of Quillvane than this app. Update Quillvane before turning on HTTP "
       "sync. Sync stays off.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpSyncOptionWorld w;
    if (!c.value) w.run(w.settings->setHttpSyncEnabled(true));
    w.refreshFailures = {c.failure};
    w.open();
    ASSERT_EQ(w.option->state().enabled, !c.value);
    w.toggle(c.value);
    EXPECT_EQ(w.settings->isHttpSyncEnabled(), !c.value);
    EXPECT_EQ(w.option->state().enabled, !c.value);
    EXPECT_EQ(w.refreshes, 2);
    EXPECT_EQ(w.option->state().errorMessage, c.message);
    EXPECT_EQ(w.presenter.snackBars, c.snackBar ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_FALSE(w.option->state().busy);
    EXPECT_EQ(w.reencryptionRuns, 0);
  }
}

TEST(HttpSyncOptionApplyTest, RetiredTeamKeyKeepsSyncOnUntilAFullTeamPass) {
  HttpSyncOptionWorld w;
  w.refreshFailures = {std::make_exception_ptr(sync::RetiredDekUploadException("retired team DEK"))};
  w.open();
  w.toggle(true);
  const std::string text =
      "Some Team records use an older Team key. Ask a workspace Owner or admin to check and update older Team "
      "records in the Portal. Sync remains on while the records are updated.";
  EXPECT_TRUE(w.settings->isHttpSyncEnabled());
  EXPECT_TRUE(w.option->state().enabled);
  EXPECT_EQ(w.refreshes, 1);
  EXPECT_EQ(w.option->state().errorMessage, text);
  EXPECT_EQ(w.presenter.snackBars, std::vector<std::string>{text});
  EXPECT_EQ(w.reencryptionRuns, 1);

  w.events->add(SyncEvent::sync(SyncEventSource::network, 3, {.isFullCycle = true, .isPersonalScope = true}));
  EXPECT_EQ(w.option->state().errorMessage, text);
  w.events->add(SyncEvent::sync(SyncEventSource::network, 3, {.isFullCycle = false, .isPersonalScope = false}));
  EXPECT_EQ(w.option->state().errorMessage, text);
  w.events->add(SyncEvent::sync(SyncEventSource::network, 3, {.isFullCycle = true, .isPersonalScope = false}));
  EXPECT_FALSE(w.option->state().errorMessage);
  EXPECT_FALSE(w.option->state().retiredKeyNotice);
}

TEST(HttpSyncOptionApplyTest, RetiredPersonalKeyDiagnosticKeepsSyncOnQuietly) {
  HttpSyncOptionWorld w;
  const PersonalCryptoDiagnostic diagnostic(Category::retiredDekUpload, Action::resumeRecovery,
                                            "desktop.http_sync.upload");
  w.refreshFailures = {std::make_exception_ptr(PersonalCryptoDiagnosticException(diagnostic))};
  w.open();
  w.toggle(true);
  EXPECT_TRUE(w.settings->isHttpSyncEnabled());
  EXPECT_FALSE(w.option->state().errorMessage);
  EXPECT_EQ(w.option->state().diagnostic, diagnostic);
  EXPECT_TRUE(w.presenter.snackBars.empty());
  EXPECT_EQ(w.reencryptionRuns, 1);
}

TEST(HttpSyncOptionApplyTest, GuardCodeFromTheServerShowsItsDiagnostic) {
  HttpSyncOptionWorld w;
  w.refreshFailures = {std::make_exception_ptr(ApiException(409, "hold_binding_mismatch"))};
  w.open();
  w.toggle(true);
  ASSERT_TRUE(w.option->state().diagnostic);
  EXPECT_EQ(w.option->state().diagnostic->category(), Category::recoveryHoldBindingMismatch);
  EXPECT_EQ(w.option->state().errorMessage, "Could not turn on sync. Check your connection and try again.");
  EXPECT_FALSE(w.settings->isHttpSyncEnabled());
}

TEST(HttpSyncOptionApplyTest, SwitchIsIgnoredWhileBusy) {
  HttpSyncOptionWorld w;
  w.option = HttpSyncOption::create(w.collaborators(), w.presenter);
  EXPECT_TRUE(w.option->state().busy);
  w.toggle(true);
  EXPECT_FALSE(w.settings->isHttpSyncEnabled());
  EXPECT_EQ(w.refreshes, 0);
}

TEST(HttpSyncOptionApplyTest, ResultsAfterTheSectionWentAwayChangeNothing) {
  HttpSyncOptionWorld w;
  w.migration.plaintext = 1;
  w.open();
  w.presenter.onPlaintextDialog = [&] { w.option->dispose(); };
  w.presenter.plaintextAnswer = PlaintextProtectionAction::encryptNow;
  const int rebuilds = w.presenter.rebuilds;
  w.toggle(true);
  EXPECT_FALSE(w.settings->isHttpSyncEnabled());
  EXPECT_EQ(w.presenter.rebuilds, rebuilds);
}

// --- Reset

TEST(HttpSyncOptionResetTest, ConfirmedResetReportsTheToken) {
  struct Case {
    std::optional<std::string> token;
    std::string text;
  };
  const Case cases[] = {
      {"tok-42", "HTTP sync reset complete (Token: tok-42)"},
      {"", "HTTP sync reset complete (Token: )"},
      {std::nullopt, "HTTP sync reset complete. Starting fresh sync..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpSyncOptionWorld w;
    w.run(w.settings->setHttpSyncEnabled(true));
    w.resetToken = c.token;
    w.presenter.confirmsReset = true;
    w.open();
    w.run(w.option->resetCursor());
    EXPECT_EQ(w.resets, 1);
    EXPECT_EQ(w.presenter.snackBars, std::vector<std::string>{c.text});
    EXPECT_EQ(w.presenter.severities, std::vector<AppSnackBarSeverity>{AppSnackBarSeverity::success});
    EXPECT_FALSE(w.option->state().busy);
  }
}

TEST(HttpSyncOptionResetTest, DeclinedResetDoesNothing) {
  HttpSyncOptionWorld w;
  w.open();
  w.run(w.option->resetCursor());
  EXPECT_EQ(w.presenter.resetDialogs, 1);
  EXPECT_EQ(w.resets, 0);
  EXPECT_TRUE(w.presenter.snackBars.empty());
}

TEST(HttpSyncOptionResetTest, FailedResetExplainsItself) {
  struct Case {
    std::exception_ptr failure;
    bool snackBar;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ApiException(502)), true},
      {std::make_exception_ptr(ApiException(401, "WORKSPACE_ACCESS_DENIED")), false},
  };
  for (const Case& c : cases) {
    HttpSyncOptionWorld w;
    w.resetFailure = c.failure;
    w.presenter.confirmsReset = true;
    w.open();
    w.run(w.option->resetCursor());
    EXPECT_EQ(w.option->state().errorMessage, kResetFailedMessage);
    EXPECT_EQ(w.presenter.snackBars.size(), c.snackBar ? 1u : 0u);
    EXPECT_TRUE(w.sink->contains("[HTTP Sync] Failed to reset sync state"));
    EXPECT_FALSE(w.option->state().busy);
  }
}

// --- State and events

TEST(HttpSyncOptionStateTest, SubtitleAndResetButtonFollowTheState) {
  struct Case {
    bool enabled, active, suspended, busy;
    std::string subtitle;
    bool reset;
  };
  const Case cases[] = {
      {true, true, true, false, "Enabled, but suspended until you sign in again.", false},
      {true, false, false, false, "Enabled, but paused until account Data access is ready.", true},
      {true, true, false, false, "Synchronize through Quillvane servers over HTTPS.", true},
      {true, true, false, true, "Synchronize through Quillvane servers over HTTPS.", false},
      {false, false, false, false, "Synchronize through Quillvane servers over HTTPS.", false},
  };
  for (const Case& c : cases) {
    HttpSyncOptionState state{.enabled = c.enabled, .active = c.active, .suspended = c.suspended, .busy = c.busy};
    EXPECT_EQ(state.subtitle(), c.subtitle);
    EXPECT_EQ(state.showsResetButton(), c.reset);
  }
}

TEST(HttpSyncOptionEventsTest, DiagnosticsComeWithExceptionsAndGoWithPersonalPasses) {
  HttpSyncOptionWorld w;
  const PersonalCryptoDiagnostic diagnostic(Category::keyMaterialUnavailable, Action::restoreKeyMaterial,
                                            "desktop.http_sync.download");
  // Raised before the section opens: the pipe's replay shows it.
  w.events->add(SyncEvent::exception(SyncEventSource::network,
                                     std::make_exception_ptr(PersonalCryptoDiagnosticException(diagnostic))));
  w.open();
  EXPECT_EQ(w.option->state().diagnostic, diagnostic);
  w.events->add(SyncEvent::sync(SyncEventSource::filesystem, 1));
  EXPECT_EQ(w.option->state().diagnostic, diagnostic);
  w.events->add(SyncEvent::sync(SyncEventSource::network, 1, {.isPersonalScope = false}));
  EXPECT_EQ(w.option->state().diagnostic, diagnostic);
  w.events->add(SyncEvent::sync(SyncEventSource::network, 1, {.isPersonalScope = true}));
  EXPECT_FALSE(w.option->state().diagnostic);
}

TEST(HttpSyncOptionEventsTest, ExpiredSessionRaisesASnackBarUnlessWorkspaceAccessIsDenied) {
  struct Case {
    std::optional<std::string> machineCode;
    int status;
    bool snackBar;
  };
  const Case cases[] = {{std::nullopt, 401, true}, {"TOKEN_EXPIRED", 401, true},
                        {"WORKSPACE_ACCESS_DENIED", 401, false}, {std::nullopt, 403, false}};
  for (const Case& c : cases) {
    HttpSyncOptionWorld w;
    w.open();
    w.events->add(SyncEvent::exception(SyncEventSource::network,
                                       std::make_exception_ptr(ApiException(c.status, c.machineCode))));
    EXPECT_EQ(w.presenter.snackBars, c.snackBar ? std::vector<std::string>{kSessionExpiredEventMessage}
                                                : std::vector<std::string>{})
        << c.status << " " << c.machineCode.value_or("");
  }
}

TEST(HttpSyncOptionEventsTest, ClosedSectionStopsListening) {
  HttpSyncOptionWorld w;
  w.open();
  w.option->dispose();
  w.events->add(SyncEvent::exception(SyncEventSource::network, std::make_exception_ptr(ApiException(401))));
  EXPECT_TRUE(w.presenter.snackBars.empty());
}

}  // namespace
}  // namespace qv::synchronization
