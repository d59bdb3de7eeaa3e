// The shared-folder picker as a person meets it, over real sync settings in
// a temporary profile, a key manager on the session's real keyring and the
// real folder key store writing into a real folder. Only the desktop's
// folder chooser is scripted: it answers with the folder the user picked.
#include "quillvane/screens/synchronization/sync_folder_picker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/sealed_wraps.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"
#include "testing/fakes/temp_dir.h"

namespace qv::synchronization {
namespace {

namespace fs = std::filesystem;
using crypto::KeyWrapRecord;

constexpr char kOwnWrap[] = "0b7c4e52-1f3a-4d6b-8e9c-2a5f7b3d1c40";
constexpr char kFolderWrap[] = "5e1d9a7c-3b2f-4c8e-9d6a-7f4b2e1c0a93";
const crypto::SecretKey kUmk(crypto::Bytes(32, 0x42));

KeyWrapRecord accessCodeWrap(const std::string& wrapId, const std::string& keyId) {
  KeyWrapRecord wrap = keys::test::accessCodeWrap(wrapId, keyId, kUmk);
  wrap.userId = "user-1";
  wrap.metadata = {{"label", "Access Code"}};
  return wrap;
}

void click(Gtk::Widget& widget) {
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
}

Gtk::Button* buttonLabelled(Gtk::Widget& widget, const std::string& label) {
  if (auto* button = dynamic_cast<Gtk::Button*>(&widget)) {
    if (button->get_label() == label || button->get_accessible()->get_name() == label) return button;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children())
      if (Gtk::Button* found = buttonLabelled(*child, label)) return found;
  }
  return nullptr;
}

// Every path under `dir`, relative to it.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    found.insert(fs::relative(entry.path(), dir).string());
  return found;
}

// The unlock dialog's side: what it was asked, and the user's answer.
class AnsweringDialogs final : public encryption_settings::EncryptionSettingsDialogs {
 public:
  explicit AnsweringDialogs(bool unlock) : unlock_(unlock) {}
  Task<bool> showRecoveryUnlockDialog(Gtk::Widget*, encryption_settings::RecoveryUnlockRequest request) override {
    requests.push_back(request);
    if (whileAsked) co_await whileAsked(unlock_);
    co_return unlock_;
  }
  Task<bool> showEncryptionOnboardingDialog(Gtk::Widget* context,
                                            encryption_settings::EncryptionOnboardingRequest request) override {
    return cancelled_.showEncryptionOnboardingDialog(context, request);
  }
  Task<encryption_settings::PersonalAccessBootstrapAvailability> detectPersonalAccessBootstrapAvailability(
      std::optional<std::string> path) override {
    return cancelled_.detectPersonalAccessBootstrapAvailability(std::move(path));
  }
  Task<bool> shouldOfferExistingAccessChoice(encryption_settings::PersonalAccessBootstrapAvailability found) override {
    return cancelled_.shouldOfferExistingAccessChoice(found);
  }
  Task<std::optional<encryption_settings::PersonalAccessBootstrapAction>> showPersonalAccessBootstrapChoiceDialog(
      Gtk::Widget* context, encryption_settings::PersonalAccessBootstrapAvailability found, bool bySync) override {
    return cancelled_.showPersonalAccessBootstrapChoiceDialog(context, found, bySync);
  }
  Task<void> resumePersonalAccessSetup(Gtk::Widget* context) override {
    return cancelled_.resumePersonalAccessSetup(context);
  }
  Task<void> openDataAccessScreen(Gtk::Widget* context) override { return cancelled_.openDataAccessScreen(context); }
  std::vector<encryption_settings::RecoveryUnlockRequest> requests;
  // Runs while the dialog is open, with the answer it will give.
  std::function<Task<void>(bool unlocks)> whileAsked;
  void answer(bool unlock) { unlock_ = unlock; }

 private:
  bool unlock_;
  encryption_settings::NoEncryptionSettingsDialogs cancelled_;
};

class SyncFolderPickerGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  SyncFolderPickerGuiTest() {
    options_.personalDekStorageGuard = []() -> Task<void> { co_return; };
    world_ = std::make_unique<keys::test::KeyManagerWorld>(options_, keyring_, "p_" + generateUuidV4());
    world_->signIn("user-1");
    keys_ = std::shared_ptr<keys::EpochKeyManager>(world_->newManager());
    fs::create_directories(dir_.path() / "profile");
    fs::create_directories(folder_);
    SynchronizationBlocCollaborators settings;
    settings.preferences = preferences_;
    settings.httpSyncGuard = []() -> Task<void> { co_return; };
    settings.ordinarySyncGuard = [this]() -> Task<void> {
      if (ordinarySyncGuard_) co_await ordinarySyncGuard_();
    };
    settings_ = std::make_shared<SynchronizationBloc>(settings);
    store_ = std::make_shared<FilesystemKeyStore>(settings_, keys_, log_);
    container_.registerInstance(store_);
  }
  ~SyncFolderPickerGuiTest() override {
    picker_.reset();
    for (const char* key : {"access_token", "epoch_device_kek_v1", "epoch_device_wraps_v1", "epoch_latest_kids_v1",
                            "epoch_dek_wraps_v1", "epoch_recovery_wraps_v1", "epoch_recovery_wraps_v2"}) {
      runTask(keyring_->remove(world_->scoped().scopedKeyFor(key)));
    }
  }

  SyncFolderPickerCollaborators collaborators() {
    // What the governor does for the picker, without its transports.
    auto settings = settings_;
    auto store = store_;
    SyncFolderPickerCollaborators with;
    with.isHttpSyncEnabled = [settings] { return settings->isHttpSyncEnabled(); };
    with.selectSyncPath = [settings](std::string path) { return settings->setSyncPath(std::move(path)); };
    with.copyStoredWrapsIntoFolder = [store] { return store->copyStoredRecoveryWrapsToFilesystem(); };
    with.clearSyncPath = [settings] { return settings->clearSyncPath(); };
    auto keys = keys_;
    with.warmupKeys = [keys] { return keys->warmup(); };
    with.privateEpochKeyId = [keys]() -> Task<std::optional<std::string>> {
      schema::EpochEntity probe;
      Task<std::optional<keys::ResolvedKey>> resolving = keys->resolveForEpoch(probe);
      std::optional<keys::ResolvedKey> resolved = co_await std::move(resolving);
      if (!resolved) co_return std::nullopt;
      co_return resolved->keyId;
    };
    with.clearFilesystemSyncFlags = [keys] { return keys->clearFilesystemSyncFlags(); };
    with.loadUmkWraps = [this, store](const std::string& root) {
      ++folderReads_;
      return store->loadUmkWraps(root);
    };
    ServiceContainer* container = &container_;
    with.publishStoredWraps = [container, keys](std::optional<std::string> keyId, std::string root) {
      return FilesystemKeyStore::publishStoredRecoveryWrapsToFilesystem(*container, *keys, std::move(keyId), root);
    };
    with.dialogs = dialogs_;
    with.chooseFolder = [this](platform::FolderChooserOptions options) -> Task<std::optional<std::string>> {
      chooserOptions_.push_back(options);
      co_return chosen_;
    };
    with.log = log_;
    return with;
  }

  void show(const std::string& path = "") {
    picker_ = std::make_unique<SyncFolderPicker>(path, collaborators());
    scaffold_.body().pack_start(*picker_, Gtk::PACK_SHRINK);
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.show_all();
    window_.showAndWait();
  }

  // Clicks the choose button and waits for the choice to end.
  void choose(bool settles = true) {
    const std::size_t before = chooserOptions_.size();
    const int settled = picker_->choicesSettled();
    click(picker_->chooseButton());
    ASSERT_TRUE(testing::runUntil([&] { return chooserOptions_.size() == before + 1; }));
    if (!settles) return;
    ASSERT_TRUE(testing::runUntil([&] { return picker_->choicesSettled() == settled + 1; }));
  }
  void waitForPath(const std::string& path) {
    ASSERT_TRUE(testing::runUntil([&] { return picker_->path() == path; })) << "picker shows " << picker_->path();
  }
  Gtk::Dialog* waitForDialog() {
    testing::runUntil([&] { return picker_->openDialog() && picker_->openDialog()->get_mapped(); });
    return picker_->openDialog();
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  keys::EpochKeyManagerOptions options_;
  std::unique_ptr<keys::test::KeyManagerWorld> world_;
  std::shared_ptr<keys::EpochKeyManager> keys_;
  qv::test::TempDir dir_;
  fs::path folder_ = dir_.path() / "share";
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path() / "profile"));
  std::shared_ptr<AppLogger> log_ =
      std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<keys::test::LinesSink>());
  // Unset: ordinary sync is allowed.
  std::function<Task<void>()> ordinarySyncGuard_;
  std::shared_ptr<SynchronizationBloc> settings_;
  std::shared_ptr<FilesystemKeyStore> store_;
  ServiceContainer container_;
  std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs_;
  std::optional<std::string> chosen_ = folder_.string();
  std::vector<platform::FolderChooserOptions> chooserOptions_;
  int folderReads_ = 0;
  testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Privacy and Sync", {}, {}};
  std::unique_ptr<SyncFolderPicker> picker_;
};

TEST_F(SyncFolderPickerGuiTest, EmptyLayoutOffersTheChoiceWithHelp) {
  show();
  EXPECT_EQ(picker_->disableButton(), nullptr);
  ASSERT_NE(picker_->helpButton(), nullptr);
  EXPECT_EQ(picker_->helpButton()->get_name(), "shared-folder-sync-help");
  EXPECT_EQ(picker_->helpButton()->get_accessible()->get_name(), "Learn more about About Shared Folder Sync");
  EXPECT_EQ(picker_->chooseButton().get_accessible()->get_name(), kChooseSharedFolder);
  EXPECT_EQ(picker_->chooseButton().get_tooltip_text(), kFolderSelectionDisabledText);
  EXPECT_TRUE(picker_->chooseButton().get_sensitive());
  EXPECT_EQ(picker_->httpNotice(), nullptr);
  click(*picker_->helpButton());
  ASSERT_TRUE(testing::runUntil([&] { return picker_->helpButton()->dialog() && picker_->helpButton()->dialog()->get_mapped(); }));
  EXPECT_EQ(picker_->helpButton()->dialog()->get_title(), "About Shared Folder Sync");
}

TEST_F(SyncFolderPickerGuiTest, CancelledChooserChangesNothing) {
  chosen_ = std::nullopt;
  show();
  choose(false);
  EXPECT_EQ(chooserOptions_.back().confirmButtonText, std::optional<std::string>(kChooseSharedFolder));
  EXPECT_EQ(picker_->path(), "");
  EXPECT_EQ(settings_->getSyncRoot(), "");
  EXPECT_TRUE(filesUnder(folder_).empty());
}

TEST_F(SyncFolderPickerGuiTest, DeclinedUnlockLeavesTheFolderAsItWasFound) {
  // Another device's Access Code wrap is in the folder; this device holds
  // a stored wrap of its own but no user master key.
  runTask(store_->writeWrap(folder_, accessCodeWrap(kFolderWrap, "umk-9")));
  runTask(keys_->storeRecoveryWrap(accessCodeWrap(kOwnWrap, "umk-1")));
  const std::set<std::string> before = filesUnder(folder_);
  show();
  choose();
  ASSERT_TRUE(testing::runUntil([&] { return picker_->path().empty() && settings_->getSyncRoot().empty(); }));
  EXPECT_EQ(picker_->disableButton(), nullptr);
  EXPECT_EQ(filesUnder(folder_), before);
}

TEST_F(SyncFolderPickerGuiTest, UnlockOfferedWithTheFolderAndAcceptedKeepsIt) {
  auto dialogs = std::make_shared<AnsweringDialogs>(true);
  dialogs_ = dialogs;
  runTask(store_->writeWrap(folder_, accessCodeWrap(kFolderWrap, "umk-9")));
  show();
  choose();
  ASSERT_TRUE(testing::runUntil([&] { return dialogs->requests.size() == 1; }));
  const encryption_settings::RecoveryUnlockRequest& asked = dialogs->requests.front();
  EXPECT_FALSE(asked.httpSync);
  EXPECT_EQ(asked.sharedFolderPath, std::optional<std::string>(folder_.string()));
  EXPECT_FALSE(asked.currentAccountOnly);
  EXPECT_FALSE(asked.dismissible);
  waitForPath(folder_.string());
  EXPECT_EQ(settings_->getSyncRoot(), folder_.string());
  ASSERT_NE(picker_->pathField(), nullptr);
  EXPECT_EQ(picker_->pathField()->controller().text(), folder_.string());
}

// As in a session: the sync folder may change only once the access set-up
// is finished, which a device without keys has not. Its folder's access
// methods are asked for first, and the folder is stored once they unlocked.
TEST_F(SyncFolderPickerGuiTest, WithoutAFinishedSetUpTheFolderIsStoredOnlyOnceItsUnlockSucceeded) {
  ordinarySyncGuard_ = keys_->assertPersonalAccessSetupCompleteCheck();
  auto dialogs = std::make_shared<AnsweringDialogs>(false);
  dialogs_ = dialogs;
  std::vector<std::string> storedWhileAsked;
  dialogs->whileAsked = [&](bool unlocks) -> Task<void> {
    storedWhileAsked.push_back(settings_->getSyncRoot());
    if (!unlocks) co_return;
    // What the dialog's unlock leaves: the account's key, set-up finished.
    co_await keys_->setUmk(kUmk, "umk-9");
    co_await keys_->markPersonalAccessSetupCompleted();
  };
  runTask(store_->writeWrap(folder_, accessCodeWrap(kFolderWrap, "umk-9")));
  const std::set<std::string> before = filesUnder(folder_);
  show();

  choose();
  ASSERT_EQ(dialogs->requests.size(), 1u) << "the folder's unlock is offered";
  EXPECT_EQ(dialogs->requests.back().sharedFolderPath, std::optional<std::string>(folder_.string()));
  EXPECT_FALSE(dialogs->requests.back().dismissible);
  EXPECT_EQ(picker_->path(), "") << "declined: nothing is stored";
  EXPECT_EQ(settings_->getSyncRoot(), "");
  EXPECT_EQ(filesUnder(folder_), before);

  dialogs->answer(true);
  choose();
  ASSERT_EQ(dialogs->requests.size(), 2u);
  waitForPath(folder_.string());
  EXPECT_EQ(settings_->getSyncRoot(), folder_.string());
  ASSERT_NE(picker_->pathField(), nullptr);
  EXPECT_EQ(picker_->pathField()->controller().text(), folder_.string());
  EXPECT_EQ(storedWhileAsked, (std::vector<std::string>{"", ""})) << "stored only after the unlock";
}

TEST_F(SyncFolderPickerGuiTest, WithoutAFinishedSetUpAFolderWithoutAccessMethodsIsRefused) {
  ordinarySyncGuard_ = keys_->assertPersonalAccessSetupCompleteCheck();
  auto dialogs = std::make_shared<AnsweringDialogs>(true);
  dialogs_ = dialogs;
  show();
  choose(false);
  // The refusal stands once the folder was found without access methods.
  ASSERT_TRUE(testing::runUntil([&] { return folderReads_ == 1; }));
  testing::pumpEvents();
  EXPECT_TRUE(dialogs->requests.empty());
  EXPECT_EQ(picker_->path(), "");
  EXPECT_EQ(settings_->getSyncRoot(), "");
}

TEST_F(SyncFolderPickerGuiTest, EmptyFolderWithoutKeyStaysChosenWithoutAsking) {
  auto dialogs = std::make_shared<AnsweringDialogs>(false);
  dialogs_ = dialogs;
  show();
  choose();
  waitForPath(folder_.string());
  EXPECT_TRUE(dialogs->requests.empty());
  EXPECT_EQ(settings_->getSyncRoot(), folder_.string());
}

TEST_F(SyncFolderPickerGuiTest, HeldKeyPublishesStoredWrapsAndTheLatestPointer) {
  auto dialogs = std::make_shared<AnsweringDialogs>(false);
  dialogs_ = dialogs;
  runTask(keys_->setUmk(kUmk, "umk-1"));
  runTask(keys_->storeRecoveryWrap(accessCodeWrap(kOwnWrap, "umk-1")));
  runTask(store_->writeWrap(folder_, accessCodeWrap(kFolderWrap, "umk-9")));
  show();
  choose();
  const fs::path ownFile = folder_ / ".quillvane/keys/umk/umk-1/wraps" / (std::string(kOwnWrap) + ".json");
  const fs::path latest = folder_ / ".quillvane/keys/umk/latest.json";
  ASSERT_TRUE(testing::runUntil([&] { return fs::exists(ownFile) && fs::exists(latest); }));
  EXPECT_TRUE(dialogs->requests.empty());
  std::ifstream in(latest);
  EXPECT_EQ(nlohmann::json::parse(in)["active_kid"], "umk-1");
  waitForPath(folder_.string());
  EXPECT_EQ(settings_->getSyncRoot(), folder_.string());
}

TEST_F(SyncFolderPickerGuiTest, HttpOnDisablesChoosingButNotDisabling) {
  runTask(preferences_->apply({{kSyncPathPreference, folder_.string()}, {kHttpSyncEnabledPreference, true}}));
  show(folder_.string());
  ASSERT_NE(picker_->httpNotice(), nullptr);
  EXPECT_EQ(picker_->httpNotice()->get_text(), kFolderSelectionDisabledText);
  EXPECT_FALSE(picker_->chooseButton().get_sensitive());
  EXPECT_EQ(picker_->chooseButton().get_tooltip_text(), kFolderSelectionDisabledText);
  click(picker_->chooseButton());
  testing::pumpEvents();
  EXPECT_TRUE(chooserOptions_.empty());
  ASSERT_NE(picker_->disableButton(), nullptr);
  click(*picker_->disableButton());
  Gtk::Dialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  click(*buttonLabelled(*dialog, "Disable"));
  waitForPath("");
  EXPECT_EQ(settings_->getSyncRoot(), "");
  // The empty layout keeps its choose button off while HTTP sync is on.
  EXPECT_FALSE(picker_->chooseButton().get_sensitive());
  EXPECT_NE(picker_->httpNotice(), nullptr);
}

TEST_F(SyncFolderPickerGuiTest, DisableDialogCancelKeepsTheFolderDisableDropsIt) {
  runTask(settings_->setSyncPath(folder_.string()));
  std::ofstream(folder_ / "local-note.txt") << "kept";
  show(folder_.string());
  struct Answer {
    const char* button;
    std::string pathAfter;
  };
  for (const Answer& answer : {Answer{"Cancel", folder_.string()}, Answer{"Disable", ""}}) {
    SCOPED_TRACE(answer.button);
    ASSERT_NE(picker_->disableButton(), nullptr);
    click(*picker_->disableButton());
    Gtk::Dialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->get_title(), "Disable shared folder sync?");
    Gtk::Button* button = buttonLabelled(*dialog, answer.button);
    ASSERT_NE(button, nullptr);
    click(*button);
    ASSERT_TRUE(testing::runUntil([&] { return picker_->openDialog() == nullptr; }));
    waitForPath(answer.pathAfter);
    EXPECT_EQ(settings_->getSyncRoot(), answer.pathAfter);
  }
  EXPECT_TRUE(fs::exists(folder_ / "local-note.txt"));
}

TEST_F(SyncFolderPickerGuiTest, Screenshots) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = mode == ThemeMode::light ? "light" : "dark";
    {
      SyncFolderPicker empty("", collaborators());
      testing::captureThemed(empty, "privacy-and-sync-picker-empty-" + theme, mode);
    }
    {
      SyncFolderPicker chosen(folder_.string(), collaborators());
      testing::captureThemed(chosen, "privacy-and-sync-picker-chosen-" + theme, mode);
    }
    runTask(preferences_->apply({{kHttpSyncEnabledPreference, true}}));
    {
      SyncFolderPicker httpOn("", collaborators());
      testing::captureThemed(httpOn, "privacy-and-sync-picker-http-on-" + theme, mode);
    }
    runTask(preferences_->apply({{kHttpSyncEnabledPreference, false}}));
  }
}

TEST_F(SyncFolderPickerGuiTest, DisableDialogScreenshots) {
  runTask(settings_->setSyncPath(folder_.string()));
  show(folder_.string());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    frame_.setThemeMode(mode);
    testing::pumpEvents();
    click(*picker_->disableButton());
    Gtk::Dialog* dialog = waitForDialog();
    ASSERT_NE(dialog, nullptr);
    testing::waitForFrames(*dialog, 4);
    auto window = dialog->get_window();
    auto pixels = Gdk::Pixbuf::create(window, 0, 0, window->get_width(), window->get_height());
    ASSERT_TRUE(pixels);
    const std::string theme = mode == ThemeMode::light ? "light" : "dark";
    pixels->save((testing::screenshotDirectory() / ("privacy-and-sync-disable-dialog-" + theme + ".png")).string(),
                 "png");
    click(*buttonLabelled(*dialog, "Cancel"));
    ASSERT_TRUE(testing::runUntil([&] { return picker_->openDialog() == nullptr; }));
  }
  EXPECT_EQ(settings_->getSyncRoot(), folder_.string());
}

}  // namespace
}  // namespace qv::synchronization
