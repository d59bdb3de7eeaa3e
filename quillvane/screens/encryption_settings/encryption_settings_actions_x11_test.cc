// The device actions of the "Data access" page over one signed-in profile as
// the session builds it (real entry database file, the session's real
// keyring, the real sync settings and hold store, the real re-key
// orchestrator), shown on a real page on the X display. Their confirmations
// and the new-code display are the real dialogs, answered with the pointer
// (xdotool); every effect is read back from the database, the keyring and
// the page's messages.
#include "quillvane/screens/encryption_settings/encryption_settings_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/personal_access_bootstrap.h"
#include "quillvane/screens/encryption_settings/post_setup_migration.h"
#include "quillvane/screens/encryption_settings/protection_turn_off.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/screens/encryption_settings/widgets/encryption_settings_confirm_dialog.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_crypto/errors.h"
#include "sql/sqlite/sqlite_error.h"

namespace qv::encryption_settings {
namespace {

namespace fs = std::filesystem;
using recovery::test::RekeyWorld;
using test::click;

template <class T>
T* shownDialog(const std::function<bool(T&)>& matches = nullptr) {
  for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
    auto* found = dynamic_cast<T*>(top);
    if (found != nullptr && found->get_mapped() && (!matches || matches(*found))) return found;
  }
  return nullptr;
}

// The unlock and set-up dialogs of the page, answered as scripted: their own
// behaviour is tested with the dialogs themselves. The bootstrap detection
// and decision are the real ones over the world's key manager.
class ScriptedDialogs final : public EncryptionSettingsDialogs {
 public:
  explicit ScriptedDialogs(std::shared_ptr<keys::EpochKeyManager> keyManager) : key_manager_(std::move(keyManager)) {}

  Task<bool> showRecoveryUnlockDialog(Gtk::Widget*, RecoveryUnlockRequest request) override {
    unlockRequests.push_back(request);
    co_return unlockSucceeds;
  }
  Task<bool> showEncryptionOnboardingDialog(Gtk::Widget*, EncryptionOnboardingRequest request) override {
    onboardingRequests.push_back(request);
    co_return onboardingCompletes;
  }
  Task<PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string> folder) override {
    PersonalAccessBootstrapSources sources;
    std::vector<crypto::KeyWrapRecord> local = localWraps;
    sources.serverWraps = []() -> Task<std::vector<crypto::KeyWrapRecord>> { co_return std::vector<crypto::KeyWrapRecord>{}; };
    sources.localWraps = [local]() -> Task<std::vector<crypto::KeyWrapRecord>> { co_return local; };
    co_return co_await encryption_settings::detectPersonalAccessBootstrapAvailability(std::move(sources), folder);
  }
  Task<bool> shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) override {
    co_return co_await encryption_settings::shouldOfferExistingAccessChoice(availability, *key_manager_);
  }
  Task<std::optional<PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget*, PersonalAccessBootstrapAvailability, bool triggeredBySync) override {
    choicesShown.push_back(triggeredBySync);
    co_return choice;
  }
  Task<void> resumePersonalAccessSetup(Gtk::Widget*) override { co_return; }
  Task<void> openDataAccessScreen(Gtk::Widget*) override { co_return; }

  bool unlockSucceeds = false;
  bool onboardingCompletes = false;
  std::optional<PersonalAccessBootstrapAction> choice;
  std::vector<crypto::KeyWrapRecord> localWraps;
  std::vector<RecoveryUnlockRequest> unlockRequests;
  std::vector<EncryptionOnboardingRequest> onboardingRequests;
  std::vector<bool> choicesShown;

 private:
  std::shared_ptr<keys::EpochKeyManager> key_manager_;
};

crypto::KeyWrapRecord localAccessCodeWrap() {
  crypto::KeyWrapRecord wrap;
  wrap.wrapId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
  wrap.wrapType = "recovery";
  wrap.scope = "umk";
  wrap.keyId = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98";
  return wrap;
}

class EncryptionSettingsActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  EncryptionSettingsActions() {
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.move(0, 0);
    window_.showAndWait();
    messages_ = scaffold_.snackBarHost().queue().addListener([this] {
      if (const auto& shown = scaffold_.snackBarHost().queue().current()) seen_.push_back(*shown);
    });
  }
  ~EncryptionSettingsActions() override {
    if (state_) state_->detach();
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<Gtk::Dialog*>(top) != nullptr) top->hide();
    }
    testing::pumpEvents();
  }

  // The page's state over the world, loaded once.
  std::shared_ptr<EncryptionSettingsState> page(RekeyWorld& world) {
    EncryptionSettingsServices services;
    services.keyManager = world.keyManager;
    services.sync = world.settings;
    services.log = world.logger;
    services.localRekey = std::shared_ptr<recovery::LocalPersonalCryptoResetOrchestrator>(
        world.orchestrator.get(), [](recovery::LocalPersonalCryptoResetOrchestrator*) {});
    epochs::EpochMigrationCollaborators migration;
    migration.database = world.database;
    migration.keyManager = world.keyManager;
    migration.log = world.logger;
    migration.privacyService = world.privacy;
    migration.batchPause = Duration(0);
    services.migration = std::make_shared<epochs::EpochMigrationService>(std::move(migration));
    dialogs_ = std::make_shared<ScriptedDialogs>(world.keyManager);
    services.dialogs = dialogs_;
    EncryptionSettingsStatusSources sources;
    std::shared_ptr<SynchronizationBloc> sync = world.settings;
    std::shared_ptr<keys::EpochKeyManager> keyManager = world.keyManager;
    sources.isAnySyncEnabled = [sync] { return sync->isAnySyncEnabled(); };
    sources.hasCurrentUmk = [keyManager]() -> Task<bool> {
      std::optional<keys::ResolvedKey> umk = co_await keyManager->resolveUmk();
      co_return umk.has_value();
    };
    sources.inspectInventory = []() -> Task<access::PersonalAccessMethodInventory> {
      co_return access::PersonalAccessMethodInventory{};
    };
    sources.inspectRecoveryHold = [sync] { return sync->inspectRecoveryPendingState(); };
    state_ = std::make_shared<EncryptionSettingsState>(std::move(services), std::move(sources));
    state_->attach(scaffold_.body());
    runTask(state_->loadStatus());
    EncryptionSettingsActionCollaborators with;
    std::shared_ptr<schema::Database> database = world.database;
    std::shared_ptr<epochs::EpochPrivacyService> privacy = world.privacy;
    with.database = [database] { return database; };
    with.privacy = [privacy] { return privacy; };
    with.authorityLifecycle = [] { return std::shared_ptr<PersonalAuthorityReconstructionLifecycle>(); };
    with.prompts = std::make_shared<DialogEncryptionSettingsPrompts>();
    actions_ = std::make_shared<EncryptionSettingsDeviceActions>(std::move(with));
    return state_;
  }

  // Starts an action; it runs on while the test answers its dialogs.
  void start(std::function<Task<void>()> action) {
    done_ = false;
    failure_ = nullptr;
    detach(
        [](EncryptionSettingsActions* self, std::function<Task<void>()> action) -> Task<void> {
          Task<void> running = action();
          co_await std::move(running);
          self->done_ = true;
        }(this, std::move(action)),
        [this](std::exception_ptr error) {
          failure_ = error;
          done_ = true;
        });
  }
  void awaitDone() { ASSERT_TRUE(testing::runUntil([this] { return done_; }, std::chrono::seconds(60))); }

  // The shown confirmation titled `title`; its named button clicked.
  EncryptionSettingsConfirmDialog& confirmation(const std::string& title) {
    EncryptionSettingsConfirmDialog* dialog = nullptr;
    EXPECT_TRUE(testing::runUntil([&] {
      dialog = shownDialog<EncryptionSettingsConfirmDialog>(
          [&](EncryptionSettingsConfirmDialog& d) { return d.titleLabel().get_text() == title; });
      return dialog != nullptr;
    }, std::chrono::seconds(60))) << "no dialog \"" << title << "\"";
    return *dialog;
  }
  void answer(const std::string& title, bool confirm) {
    EncryptionSettingsConfirmDialog& dialog = confirmation(title);
    click(confirm ? dialog.confirmButton() : dialog.cancelButton());
    // The dialog goes away once answered; look it up again rather than touch it.
    ASSERT_TRUE(testing::runUntil([&] {
      return shownDialog<EncryptionSettingsConfirmDialog>(
                 [&](EncryptionSettingsConfirmDialog& d) { return d.titleLabel().get_text() == title; }) == nullptr;
    })) << "the dialog closed";
  }
  void turnOff(RekeyWorld& world) {
    std::shared_ptr<EncryptionSettingsState> state = page(world);
    start([this, state] { return actions_->toggleEncryption(state); });
    ASSERT_NO_FATAL_FAILURE(answer("Turn off protection on this device", true));
    ASSERT_NO_FATAL_FAILURE(awaitDone());
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const SnackBarMessage& message : seen_) texts.push_back(message.message);
    return texts;
  }
  std::optional<SnackBarMessage> lastMessage() const {
    if (seen_.empty()) return std::nullopt;
    return seen_.back();
  }

  // Every stored row, soft-deleted ones too, as (id, is_deleted, is_encrypted, title, category, is_billable, workspace).
  static std::vector<std::vector<sql::Value>> rows(RekeyWorld& world) {
    std::shared_ptr<schema::Database> database = world.database;
    auto read = [database]() -> Task<sqlite::Rows> {
      return database->connection().select(
          "SELECT id, is_deleted, is_encrypted, title, category, is_billable, workspace_id, project_key FROM epochs "
          "ORDER BY id");
    };
    std::vector<std::vector<sql::Value>> values;
    for (const sqlite::Row& row : runTask(world.database->withDeletedRecords(read))) values.push_back(row.values());
    return values;
  }
  static bool keyringHolds(RekeyWorld& world, const std::string& key) {
    return runTask(world.storage->read(key)).has_value();
  }

  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Data access", {}, {}};
  testing::TestWindow window_;
  Subscription messages_;
  std::vector<SnackBarMessage> seen_;
  std::shared_ptr<ScriptedDialogs> dialogs_;
  std::shared_ptr<EncryptionSettingsState> state_;
  std::shared_ptr<EncryptionSettingsDeviceActions> actions_;
  bool done_ = false;
  std::exception_ptr failure_;
};

// --- Turning protection off

TEST_F(EncryptionSettingsActions, OneRecordThatDoesNotOpenAmongManyChangesNothing) {
  RekeyWorld world;
  world.unlock();
  for (int i = 0; i < 5; ++i) world.addSealed("p" + std::to_string(i), i);
  crypto::SecretKey foreign(crypto::Bytes(32, 0x5a));
  runTask(world.database->epochsDao().addEpoch(
      runTask(world.privacy->encrypt("foreign-dek", RekeyWorld::plainEpoch("x9", 60), foreign))));
  const auto before = rows(world);
  ASSERT_TRUE(keyringHolds(world, "epoch_dek_wraps_v1"));

  ASSERT_NO_FATAL_FAILURE(turnOff(world));
  ASSERT_TRUE(lastMessage());
  EXPECT_EQ(lastMessage()->message,
            "Failed to remove protection from 1 of 6 records. Data protection remains enabled so your access setup "
            "is preserved.");
  EXPECT_EQ(lastMessage()->severity, AppSnackBarSeverity::error);
  EXPECT_EQ(rows(world), before) << "no record was written";
  EXPECT_TRUE(keyringHolds(world, "epoch_dek_wraps_v1")) << "the keys stay";
  EXPECT_TRUE(runTask(world.keyManager->resolveUmk()).has_value());
  EXPECT_TRUE(state_->hasCurrentUmk());
  EXPECT_FALSE(state_->isLoading());
  EXPECT_TRUE(world.log().contains("Failed to decrypt epoch x9: "));
}

TEST_F(EncryptionSettingsActions, AFullTurnOffKeepsEachRecordsFieldsAndDeletionAndRemovesTheKeys) {
  RekeyWorld world;
  world.unlock();
  schema::EpochEntity placed = RekeyWorld::plainEpoch("p1", 1);
  placed.workspaceId = "ws-7";
  placed.isBillable = false;
  placed.category = "Design";
  const std::string dekId = world.activeDekId();
  runTask(world.database->epochsDao().addEpoch(
      runTask(world.privacy->encrypt(dekId, placed, world.personalKey(dekId)))));
  world.addSealed("p2", 2);
  world.addSealed("p3", 3, /*deleted=*/true);
  runTask(world.settings->setEncryptionEnabled(true));
  ASSERT_TRUE(keyringHolds(world, "epoch_dek_wraps_v1"));

  ASSERT_NO_FATAL_FAILURE(turnOff(world));
  EXPECT_EQ(messages(), std::vector<std::string>{"Data protection disabled. Removed protection from 3 of 3 records."});
  const auto stored = rows(world);
  ASSERT_EQ(stored.size(), 3u);
  // id, is_deleted, is_encrypted, title, category, is_billable, workspace_id, project_key
  EXPECT_EQ(stored[0][1], sql::Value(std::int64_t{0}));
  EXPECT_EQ(stored[0][2], sql::Value(std::int64_t{0}));
  EXPECT_EQ(stored[0][3], sql::Value(std::string("Work on p1")));
  EXPECT_EQ(stored[0][4], sql::Value(std::string("Design")));
  EXPECT_EQ(stored[0][5], sql::Value(std::int64_t{0})) << "the billable flag";
  EXPECT_EQ(stored[0][6], sql::Value(std::string("ws-7")));
  EXPECT_EQ(stored[1][3], sql::Value(std::string("Work on p2")));
  EXPECT_EQ(stored[1][5], sql::Value(std::int64_t{1}));
  EXPECT_EQ(stored[2][1], sql::Value(std::int64_t{1})) << "the deleted record stays deleted";
  EXPECT_EQ(stored[2][2], sql::Value(std::int64_t{0}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stored[2][7])) << "a tombstone keeps no project key";
  const std::vector<schema::Epoch> live = runTask(world.database->epochsDao().getEpochs());
  EXPECT_EQ(live.size(), 2u) << "it does not come back to the live list";

  EXPECT_FALSE(runTask(world.keyManager->resolveUmk()).has_value());
  for (const char* key : {"epoch_dek_wraps_v1", "epoch_device_kek_v1", "epoch_device_wraps_v1"}) {
    EXPECT_FALSE(keyringHolds(world, key)) << key << " left the keyring";
  }
  EXPECT_FALSE(world.settings->isEncryptionEnabled());
  EXPECT_FALSE(state_->hasCurrentUmk());
  EXPECT_FALSE(state_->isLoading());
}

TEST_F(EncryptionSettingsActions, WithoutProtectedRecordsTheKeysAndThePreferenceGo) {
  RekeyWorld world;
  world.unlock();
  runTask(world.database->epochsDao().addEpoch(RekeyWorld::plainEpoch("plain", 1)));
  runTask(world.settings->setEncryptionEnabled(true));

  ASSERT_NO_FATAL_FAILURE(turnOff(world));
  EXPECT_EQ(messages(), std::vector<std::string>{"Data protection disabled successfully"});
  EXPECT_FALSE(runTask(world.keyManager->resolveUmk()).has_value());
  EXPECT_FALSE(keyringHolds(world, "epoch_dek_wraps_v1"));
  EXPECT_FALSE(world.settings->isEncryptionEnabled());
  EXPECT_FALSE(state_->hasCurrentUmk());
}

TEST_F(EncryptionSettingsActions, CancellingOrAnySyncLeavesEverythingAsItWas) {
  RekeyWorld world;
  world.unlock();
  world.addSealed("p1", 1);
  const fs::path folder = world.dataRoot() / "share";
  fs::create_directories(folder / ".quillvane" / "keys");
  std::shared_ptr<EncryptionSettingsState> state = page(world);

  start([this, state] { return actions_->toggleEncryption(state); });
  ASSERT_NO_FATAL_FAILURE(answer("Turn off protection on this device", false));
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  EXPECT_TRUE(messages().empty());

  // A folder chosen outside the page (no sync guard here): only the refusal.
  runTask(world.settings->setSyncPath(folder.string()));
  ASSERT_EQ(world.settings->getSyncRoot(), folder.string());
  start([this, state] { return actions_->toggleEncryption(state); });
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Cannot disable data protection while synchronization is active. Please disable sync first."});
  EXPECT_EQ(shownDialog<EncryptionSettingsConfirmDialog>(), nullptr) << "nothing is asked";
  EXPECT_TRUE(fs::exists(folder / ".quillvane" / "keys")) << "the folder's wraps stay for the other devices";
  EXPECT_TRUE(runTask(world.keyManager->resolveUmk()).has_value());
  EXPECT_EQ(rows(world)[0][2], sql::Value(std::int64_t{1}));
}

TEST_F(EncryptionSettingsActions, ClearingTheKeysNeverTouchesTheSharedFolder) {
  RekeyWorld world;
  world.unlock();
  const fs::path folder = world.dataRoot() / "share";
  const fs::path wrap = folder / ".quillvane" / "keys" / "umk" / "kid" / "wraps" / "w.json";
  fs::create_directories(wrap.parent_path());
  std::ofstream(wrap) << "{}";
  runTask(world.settings->setSyncPath(folder.string()));
  std::shared_ptr<EncryptionSettingsState> state = page(world);

  runTask(actions_->disable().clearEncryptionKeys(state));
  EXPECT_FALSE(runTask(world.keyManager->resolveUmk()).has_value());
  EXPECT_TRUE(fs::exists(wrap));
}

// --- The local re-key

TEST_F(EncryptionSettingsActions, TheSecondReKeyDialogCountsRecordsInTheSingularOnlyForOne) {
  struct Case {
    int personal;
    int team;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1, 1, "Ready to re-encrypt 1 personal record.\n\n1 Team record will be left untouched."},
      {2, 0, "Ready to re-encrypt 2 personal records.\n\n0 Team records will be left untouched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    seen_.clear();
    RekeyWorld world;
    world.unlock();
    for (int i = 0; i < c.personal; ++i) world.addSealed("p" + std::to_string(i), i);
    for (int i = 0; i < c.team; ++i) world.addTeamSealed("t" + std::to_string(i), 30 + i);
    const auto before = rows(world);
    std::shared_ptr<EncryptionSettingsState> state = page(world);

    start([this, state] { return actions_->startLocalPersonalRekey(state); });
    ASSERT_NO_FATAL_FAILURE(answer("Re-key local personal data?", true));
    RecoveryCodeDisplayDialog* code = nullptr;
    ASSERT_TRUE(testing::runUntil([&] { return (code = shownDialog<RecoveryCodeDisplayDialog>()) != nullptr; },
                                  std::chrono::seconds(60)));
    EXPECT_FALSE(state->isLoading()) << "the page is usable while the code shows";
    click(code->content().savedButton());
    EncryptionSettingsConfirmDialog& apply = confirmation("Apply local personal re-key?");
    const std::string text = apply.textLabel().get_text();
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected);
    ASSERT_EQ(world.backups().size(), 1u);
    EXPECT_NE(text.find("Backup: " + world.backups().front().string()), std::string::npos) << text;
    EXPECT_TRUE(apply.textLabel().get_selectable());

    // Cancelled: only the backup remains of the preparation.
    click(apply.cancelButton());
    ASSERT_NO_FATAL_FAILURE(awaitDone());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(rows(world), before);
    EXPECT_EQ(world.backups().size(), 1u);
    EXPECT_EQ(runTask(world.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
    EXPECT_FALSE(state->isLoading());
    state->detach();
  }
}

TEST_F(EncryptionSettingsActions, AnAppliedReKeyLeavesTheRecoveryPendingAndSaysSo) {
  RekeyWorld world;
  world.unlock();
  world.addSealed("p1", 1);
  world.addSealed("p2", 2);
  std::shared_ptr<EncryptionSettingsState> state = page(world);

  start([this, state] { return actions_->startLocalPersonalRekey(state); });
  ASSERT_NO_FATAL_FAILURE(answer("Re-key local personal data?", true));
  RecoveryCodeDisplayDialog* code = nullptr;
  ASSERT_TRUE(testing::runUntil([&] { return (code = shownDialog<RecoveryCodeDisplayDialog>()) != nullptr; },
                                std::chrono::seconds(60)));
  click(code->content().savedButton());
  ASSERT_NO_FATAL_FAILURE(answer("Apply local personal re-key?", true));
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  ASSERT_FALSE(failure_);
  ASSERT_TRUE(lastMessage());
  EXPECT_EQ(lastMessage()->message,
            "Re-keyed 2 personal records. Team records were untouched. Local recovery is pending and synchronization "
            "remains blocked.");
  EXPECT_EQ(lastMessage()->displayTime, std::chrono::milliseconds(8000));
  EXPECT_NE(runTask(world.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(state->isRecoveryPending()) << "the page reloaded its status";
  EXPECT_FALSE(state->isLoading());

  // With the hold standing, turning protection off is refused with its message.
  scaffold_.snackBarHost().queue().hideCurrent();
  seen_.clear();
  start([this, state] { return actions_->disable().disableEncryption(state); });
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  ASSERT_TRUE(lastMessage());
  EXPECT_EQ(lastMessage()->severity, AppSnackBarSeverity::error);
  EXPECT_NE(lastMessage()->message.find("recovery"), std::string::npos) << lastMessage()->message;
  EXPECT_EQ(shownDialog<EncryptionSettingsConfirmDialog>(), nullptr);
}

TEST_F(EncryptionSettingsActions, AFailedPreparationShowsItsSentenceAndAnInternalOneOnlyItsKind) {
  RekeyWorld world;
  world.unlock();
  world.addSealed("p1", 1);
  crypto::SecretKey foreign(crypto::Bytes(32, 0x5a));
  runTask(world.database->epochsDao().addEpoch(
      runTask(world.privacy->encrypt("foreign-dek", RekeyWorld::plainEpoch("x9", 60), foreign))));
  std::shared_ptr<EncryptionSettingsState> state = page(world);

  start([this, state] { return actions_->startLocalPersonalRekey(state); });
  ASSERT_NO_FATAL_FAILURE(answer("Re-key local personal data?", true));
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  ASSERT_TRUE(lastMessage());
  EXPECT_EQ(lastMessage()->severity, AppSnackBarSeverity::error);
  EXPECT_TRUE(lastMessage()->message.starts_with("Local re-key preparation failed: Personal record x9 cannot be decrypted"))
      << lastMessage()->message;
  EXPECT_FALSE(state->isLoading());
  EXPECT_TRUE(world.backups().empty());
  EXPECT_TRUE(world.log().contains("[Encryption Settings] Local re-key preparation failed: Personal record x9"));

  // A file system failure shows only its kind; the log has the whole text.
  state->detach();
  RekeyWorld readable;
  readable.unlock();
  readable.addSealed("p1", 1);
  std::ofstream(readable.dataRoot() / "backups") << "not a folder";
  std::shared_ptr<EncryptionSettingsState> second = page(readable);
  scaffold_.snackBarHost().queue().hideCurrent();
  seen_.clear();
  start([this, second] { return actions_->startLocalPersonalRekey(second); });
  ASSERT_NO_FATAL_FAILURE(answer("Re-key local personal data?", true));
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  ASSERT_TRUE(lastMessage());
  EXPECT_EQ(lastMessage()->message, "Local re-key preparation failed: file system error");
  EXPECT_TRUE(readable.log().contains((readable.dataRoot() / "backups").string())) << "the log keeps the path";

  // What a person is shown of a failure.
  const std::string path = "/home/someone/.local/share/quillvane/profiles/p/local.sqlite";
  EXPECT_EQ(displayableFailure(fs::filesystem_error("cannot create", fs::path(path), std::error_code())),
            "file system error");
  EXPECT_EQ(displayableFailure(sqlite::SqliteError(10, "disk I/O error in " + path)), "database error");
  EXPECT_EQ(displayableFailure(crypto::StateError("Personal Access is not unlocked on this device.")),
            "Personal Access is not unlocked on this device.");
}

TEST_F(EncryptionSettingsActions, WithoutAnOrchestratorTheReKeySaysSoAndAsksNothing) {
  RekeyWorld world;
  std::shared_ptr<EncryptionSettingsState> state = page(world);
  EncryptionSettingsServices services = state->services();
  services.localRekey = nullptr;
  auto bare = std::make_shared<EncryptionSettingsState>(services, EncryptionSettingsStatusSources{});
  bare->attach(scaffold_.body());
  start([this, bare] { return actions_->startLocalPersonalRekey(bare); });
  ASSERT_NO_FATAL_FAILURE(awaitDone());
  EXPECT_EQ(messages(), std::vector<std::string>{"Local personal re-key is not available here."});
  EXPECT_EQ(shownDialog<EncryptionSettingsConfirmDialog>(), nullptr);
  bare->detach();
}

// --- Unlock and set-up

TEST_F(EncryptionSettingsActions, OnlyLocalWrapsOfAnUnfinishedSetUpWithItsKeyHeldOpenTheWizardDirectly) {
  RekeyWorld world;
  runTask(world.keyManager->markPersonalAccessSetupStarted());
  keys::EnsureUmkOptions options;
  options.deferDekUpload = true;
  runTask(world.keyManager->ensureUmk(options));
  std::shared_ptr<EncryptionSettingsState> state = page(world);
  dialogs_->localWraps = {localAccessCodeWrap()};

  runTask(actions_->showEncryptionOnboarding(state));
  EXPECT_TRUE(dialogs_->choicesShown.empty()) << "no choice is offered";
  ASSERT_EQ(dialogs_->onboardingRequests.size(), 1u);
  EXPECT_FALSE(dialogs_->onboardingRequests[0].requiredForSync);
  EXPECT_EQ(dialogs_->onboardingRequests[0].initialMethod, AccessMethodKind::code);
  EXPECT_FALSE(dialogs_->onboardingRequests[0].notice.has_value());
}

TEST_F(EncryptionSettingsActions, TheChoiceLeadsToTheUnlockOrTheWizardAndItsDismissalToNothing) {
  struct Case {
    std::optional<PersonalAccessBootstrapAction> choice;
    std::size_t unlocks;
    std::size_t wizards;
  };
  for (const Case& c : std::vector<Case>{{PersonalAccessBootstrapAction::recoverExisting, 1, 0},
                                         {PersonalAccessBootstrapAction::createNew, 0, 1},
                                         {std::nullopt, 0, 0}}) {
    RekeyWorld world;
    std::shared_ptr<EncryptionSettingsState> state = page(world);
    dialogs_->localWraps = {localAccessCodeWrap()};
    dialogs_->choice = c.choice;
    runTask(actions_->showEncryptionOnboarding(state));
    EXPECT_EQ(dialogs_->choicesShown, std::vector<bool>{false}) << "not triggered by sync";
    EXPECT_EQ(dialogs_->unlockRequests.size(), c.unlocks);
    EXPECT_EQ(dialogs_->onboardingRequests.size(), c.wizards);
    EXPECT_FALSE(world.settings->isEncryptionEnabled()) << "nothing was set up";
    state->detach();
  }
}

TEST_F(EncryptionSettingsActions, AnUnlockTurnsProtectionOnReloadsAndStartsTheMigrationOfPlaintextRecords) {
  RekeyWorld world;
  std::shared_ptr<EncryptionSettingsState> state = page(world);
  ASSERT_FALSE(state->hasCurrentUmk());
  runTask(world.database->epochsDao().addEpoch(RekeyWorld::plainEpoch("plain1", 1)));
  runTask(world.database->epochsDao().addEpoch(RekeyWorld::plainEpoch("plain2", 2)));

  // Declined: nothing changes.
  runTask(actions_->showRecoveryUnlock(state));
  EXPECT_TRUE(world.log().contains("[RECOVERY_STAGE] event=dialogResultRejectedByCaller"));
  EXPECT_FALSE(world.settings->isEncryptionEnabled());

  // The dialog unlocked the key (here: made it).
  runTask(world.keyManager->ensureUmk());
  dialogs_->unlockSucceeds = true;
  const int loads = state->loadsFinished();
  runTask(actions_->showRecoveryUnlock(state));
  ASSERT_EQ(dialogs_->unlockRequests.size(), 2u);
  EXPECT_TRUE(dialogs_->unlockRequests[1].dismissible);
  EXPECT_FALSE(dialogs_->unlockRequests[1].currentAccountOnly);
  EXPECT_FALSE(dialogs_->unlockRequests[1].sharedFolderPath.has_value()) << "no folder is set";
  EXPECT_TRUE(world.settings->isEncryptionEnabled());
  EXPECT_GT(state->loadsFinished(), loads);
  EXPECT_TRUE(state->hasCurrentUmk());
  EXPECT_TRUE(world.log().contains("[RECOVERY_STAGE] event=dialogResultAcceptedByCaller"));
  EXPECT_TRUE(world.log().contains("[RECOVERY_STAGE] event=postUnlockSetupPersisted"));
  EXPECT_TRUE(world.log().contains(
      "[Encryption Settings] Auto-starting migration after recovery unlock for 2 plaintext epoch(s)"));
  ASSERT_TRUE(testing::runUntil([&] { return runTask(state->services().migration->countPlaintextEpochs()) == 0; },
                                std::chrono::seconds(60)))
      << "the migration protected both records";
}

TEST_F(EncryptionSettingsActions, ACompletedSetUpWithNothingToProtectStartsNoMigrationAndShowsNothing) {
  RekeyWorld world;
  std::shared_ptr<EncryptionSettingsState> state = page(world);
  dialogs_->onboardingCompletes = true;
  runTask(world.keyManager->ensureUmk());
  runTask(actions_->recovery().showNewEncryptionOnboarding(state));
  EXPECT_TRUE(world.settings->isEncryptionEnabled());
  EXPECT_TRUE(state->hasCurrentUmk());
  EXPECT_FALSE(world.log().contains("[Encryption Settings] Auto-starting migration"));
  EXPECT_FALSE(state->services().migration->state().isRunning);
  EXPECT_TRUE(messages().empty());
}

// --- Screenshots of the real dialogs, texts checked first

void snap(Gtk::Window& window, const std::string& name) {
  ASSERT_TRUE(testing::runUntil([&] { return window.get_mapped() && window.get_allocated_width() > 1; }));
  testing::waitForFrames(window, 4);
  Glib::RefPtr<Gdk::Window> surface = window.get_window();
  Glib::RefPtr<Gdk::Pixbuf> pixels = Gdk::Pixbuf::create(surface, 0, 0, surface->get_width(), surface->get_height());
  ASSERT_TRUE(pixels);
  const fs::path file = testing::screenshotDirectory() / (name + ".png");
  pixels->save(file.string(), "png");
  EXPECT_TRUE(fs::exists(file)) << file;
}

TEST_F(EncryptionSettingsActions, ScreenshotsOfTheTurnOffAndReKeyDialogsInBothThemes) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    SCOPED_TRACE(suffix);
    frame_.setThemeMode(mode);
    testing::pumpEvents();
    RekeyWorld world;
    world.unlock();
    world.addSealed("p1", 1);
    world.addTeamSealed("t1", 2);
    std::shared_ptr<EncryptionSettingsState> state = page(world);

    start([this, state] { return actions_->toggleEncryption(state); });
    EncryptionSettingsConfirmDialog& turnOff = confirmation("Turn off protection on this device");
    EXPECT_EQ(turnOff.textLabel().get_text(),
              "This decrypts protected records currently stored on this device and removes local access material. It "
              "does not remove Personal Access or Team Access from your account or workspaces. This action cannot be "
              "undone.\n\nDo you want to continue?");
    EXPECT_EQ(turnOff.cancelButton().get_label(), "Cancel");
    EXPECT_EQ(turnOff.confirmButton().get_label(), "Turn off protection");
    EXPECT_TRUE(turnOff.confirmButton().get_style_context()->has_class("qv-destructive"));
    snap(turnOff, std::string("data-access-turn-off-dialog-") + suffix);
    ASSERT_NO_FATAL_FAILURE(answer("Turn off protection on this device", false));
    ASSERT_NO_FATAL_FAILURE(awaitDone());

    start([this, state] { return actions_->startLocalPersonalRekey(state); });
    EncryptionSettingsConfirmDialog& first = confirmation("Re-key local personal data?");
    EXPECT_EQ(first.confirmButton().get_label(), "Prepare re-key");
    EXPECT_TRUE(std::string(first.textLabel().get_text()).starts_with("This is a local escape hatch for Personal Access."));
    ASSERT_NO_FATAL_FAILURE(answer("Re-key local personal data?", true));
    RecoveryCodeDisplayDialog* code = nullptr;
    ASSERT_TRUE(testing::runUntil([&] { return (code = shownDialog<RecoveryCodeDisplayDialog>()) != nullptr; },
                                  std::chrono::seconds(60)));
    click(code->content().savedButton());
    EncryptionSettingsConfirmDialog& apply = confirmation("Apply local personal re-key?");
    ASSERT_EQ(world.backups().size(), 1u);
    EXPECT_EQ(apply.textLabel().get_text(),
              "Ready to re-encrypt 1 personal record.\n\n1 Team record will be left untouched.\n\nBackup: " +
                  world.backups().front().string() +
                  "\n\nContinue only after saving the Access Code. The same code unlocks the backup.");
    EXPECT_EQ(apply.cancelButton().get_label(), "Cancel");
    EXPECT_EQ(apply.confirmButton().get_label(), "Re-key personal data");
    snap(apply, std::string("data-access-rekey-dialog-") + suffix);
    click(apply.cancelButton());
    ASSERT_NO_FATAL_FAILURE(awaitDone());
    state->detach();
  }
}

// --- The migration after a set-up

TEST(PostSetupMigration, TheAuthorityIsReconciledFirstAndItsHoldDefersTheStart) {
  std::vector<std::string> calls;
  auto step = [&calls](std::string name) {
    return [&calls, name]() -> Task<void> {
      calls.push_back(name);
      co_return;
    };
  };
  EXPECT_TRUE(runTask(startPostSetupMigration(step("assert"), step("reconcile"), step("start"))));
  EXPECT_EQ(calls, (std::vector<std::string>{"reconcile", "assert", "start"}));

  calls.clear();
  std::function<Task<void>()> held = [&calls]() -> Task<void> {
    calls.push_back("assert");
    throw PersonalAuthorityReconstructionSyncException(PersonalAuthorityStatus{});
    co_return;
  };
  EXPECT_FALSE(runTask(startPostSetupMigration(held, step("reconcile"), step("start"))));
  EXPECT_EQ(calls, (std::vector<std::string>{"reconcile", "assert"}));

  std::function<Task<void>()> broken = []() -> Task<void> {
    throw std::runtime_error("The authority check failed.");
    co_return;
  };
  EXPECT_THROW(runTask(startPostSetupMigration(step("assert"), broken, step("start"))), std::runtime_error);
  EXPECT_THROW(runTask(startPostSetupMigration(step("assert"), step("reconcile"), broken)), std::runtime_error);
}

}  // namespace
}  // namespace qv::encryption_settings
