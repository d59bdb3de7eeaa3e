// The "Privacy and Sync" screen as a person meets it: the privacy status
// while it is checked and after, its refresh on settings changes and on the
// return from Data access, the shared-folder block and the node id's copy
// through the real GTK clipboard; and how the whole page looks.
#include "quillvane/screens/synchronization/synchronization_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv::synchronization {
namespace {

namespace fs = std::filesystem;

constexpr char kNode[] = "3f2b7c1e9a4d4e0f8b6a5c2d1e0f9a8b";

void click(Gtk::Widget& widget) {
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
}

void saveWindow(Gtk::Window& window, const std::string& name) {
  testing::waitForFrames(window, 4);
  auto gdk = window.get_window();
  ASSERT_TRUE(gdk);
  auto pixels = Gdk::Pixbuf::create(gdk, 0, 0, gdk->get_width(), gdk->get_height());
  ASSERT_TRUE(pixels);
  pixels->save((testing::screenshotDirectory() / (name + ".png")).string(), "png");
}

class SynchronizationViewGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  SynchronizationViewGuiTest() {
    fs::create_directories(folder_);
    SynchronizationBlocCollaborators with;
    with.preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
    with.httpSyncGuard = []() -> Task<void> { co_return; };
    settings_ = std::make_shared<SynchronizationBloc>(with);
  }
  ~SynchronizationViewGuiTest() override {
    if (gate_ && !gate_->isCompleted()) gate_->complete();
    if (dataAccess_ && !dataAccess_->isCompleted()) dataAccess_->complete();
  }

  HttpSyncOptionCollaborators http() {
    HttpSyncOptionCollaborators with;
    with.settings = settings_;
    with.transport.nodeId = [] { return std::string(kNode); };
    with.transport.refreshNetworkSyncState = []() -> Task<void> { co_return; };
    with.transport.resetHttpSync = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
    with.keys.warmup = []() -> Task<void> { co_return; };
    with.keys.isPersonalAccessSetupIncomplete = []() -> Task<bool> { co_return false; };
    with.keys.resolvesCurrentUserMasterKey = [this]() -> Task<bool> { co_return configured_; };
    with.keys.assertPersonalAccessSetupComplete = []() -> Task<void> { co_return; };
    with.migration.countPlaintextEpochs = []() -> Task<std::int64_t> { co_return 0; };
    with.migration.start = []() -> Task<bool> { co_return false; };
    with.migration.isInProgress = [] { return false; };
    with.log = std::make_shared<AppLogger>(LogLevel::trace, nullptr);
    return with;
  }

  SynchronizationViewServices services() {
    SynchronizationViewServices services;
    auto settings = settings_;
    services.privacy.isAnySyncEnabled = [settings] { return settings->isAnySyncEnabled(); };
    services.privacy.isEncryptionConfigured = [this]() -> Task<bool> {
      ++checks_;
      if (gate_) {
        Task<void> waiting = gate_->future();
        co_await std::move(waiting);
      }
      co_return configured_;
    };
    services.privacy.settingsChanged = &settings_->syncSettingsChanged();
    services.openDataAccess = [this]() -> Task<void> {
      dataAccess_.emplace();
      Task<void> closed = dataAccess_->future();
      co_await std::move(closed);
    };
    services.http = http();
    services.folder.isHttpSyncEnabled = [settings] { return settings->isHttpSyncEnabled(); };
    services.folder.selectSyncPath = [settings](std::string path) { return settings->setSyncPath(std::move(path)); };
    services.folder.copyStoredWrapsIntoFolder = []() -> Task<void> { co_return; };
    services.folder.clearSyncPath = [settings] { return settings->clearSyncPath(); };
    services.folder.warmupKeys = []() -> Task<void> { co_return; };
    services.folder.privateEpochKeyId = []() -> Task<std::optional<std::string>> { co_return std::nullopt; };
    services.folder.clearFilesystemSyncFlags = []() -> Task<void> { co_return; };
    services.folder.loadUmkWraps = [](const std::string&) { return std::vector<crypto::KeyWrapRecord>{}; };
    services.folder.publishStoredWraps = [](std::optional<std::string>, std::string) -> Task<void> { co_return; };
    services.folder.chooseFolder = [this](platform::FolderChooserOptions) -> Task<std::optional<std::string>> {
      co_return folder_.string();
    };
    services.syncRoot = [this, settings] {
      if (folderReadFails_) throw std::runtime_error("Permission denied");
      return settings->getSyncRoot();
    };
    services.nodeId = [] { return std::string(kNode); };
    services.copyToClipboard = [this](const std::string& text) { return clipboardWorks_ && copyToGtkClipboard(text); };
    return services;
  }

  void show(ThemeMode mode = ThemeMode::light) {
    frame_ = std::make_unique<AppFrame>("test", MaterialTheme().light(), MaterialTheme().dark(), mode);
    view_ = std::make_unique<SynchronizationView>(services());
    frame_->add(*view_);
    window_.add(*frame_);
    window_.show_all();
    window_.showAndWait();
  }
  void hide() {
    window_.remove();
    frame_->remove();
    view_.reset();
    frame_.reset();
  }

  PrivacySection& privacy() { return view_->privacy(); }
  bool statusReads(const std::string& text) { return privacy().statusLabel().get_text() == text; }
  bool snackBarShows(const std::string& message, AppSnackBarSeverity severity) {
    const auto& shown = view_->snackBarHost().queue().current();
    return shown && shown->message == message && shown->severity == severity;
  }

  qv::test::TempDir dir_;
  fs::path folder_ = dir_.path() / "share";
  std::shared_ptr<SynchronizationBloc> settings_;
  bool configured_ = false;
  bool folderReadFails_ = false;
  bool clipboardWorks_ = true;
  int checks_ = 0;
  std::optional<Completer<void>> gate_;
  std::optional<Completer<void>> dataAccess_;
  testing::TestWindow window_;
  std::unique_ptr<AppFrame> frame_;
  std::unique_ptr<SynchronizationView> view_;
};

TEST_F(SynchronizationViewGuiTest, StatusReadsCheckingWithTheUnprotectedLockUntilTheCheckEnds) {
  configured_ = true;
  gate_.emplace();
  show();
  EXPECT_EQ(view_->get_name(), "synchronization-view");
  ASSERT_TRUE(testing::runUntil([&] { return checks_ == 1; }));
  EXPECT_TRUE(statusReads(kCheckingEncryptionStatus));
  EXPECT_EQ(privacy().statusIconName(), kUnprotectedIcon);
  gate_->complete();
  ASSERT_TRUE(testing::runUntil([&] { return statusReads(kDataProtected); }));
  EXPECT_EQ(privacy().statusIconName(), kProtectedIcon);
}

TEST_F(SynchronizationViewGuiTest, StatusTextForEachState) {
  struct Case {
    bool configured;
    bool httpOn;
    std::string text;
    const char* icon;
  };
  const Case cases[] = {
      {false, false, kSetUpEncryption, kUnprotectedIcon},
      {false, true, std::string(kSetUpEncryption) + kSyncingRequiresEncryption, kUnprotectedIcon},
      {true, false, kDataProtected, kProtectedIcon},
      {true, true, std::string(kDataProtected) + kSyncingRequiresEncryption, kProtectedIcon},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    configured_ = row.configured;
    runTask(settings_->setHttpSyncEnabled(row.httpOn));
    show();
    ASSERT_TRUE(testing::runUntil([&] { return statusReads(row.text); })) << privacy().statusLabel().get_text();
    EXPECT_EQ(privacy().statusIconName(), row.icon);
    hide();
  }
  EXPECT_EQ(std::string(kSetUpEncryption) + kSyncingRequiresEncryption,
            "Set up encryption to protect your data before syncing. Syncing requires encryption.");
}

TEST_F(SynchronizationViewGuiTest, ChoosingAFolderReloadsTheStatus) {
  show();
  ASSERT_TRUE(testing::runUntil([&] { return statusReads(kSetUpEncryption); }));
  SyncFolderPicker* picker = view_->folder().picker();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->path(), "");
  click(picker->chooseButton());
  std::string withFolder = kSetUpEncryption;
  withFolder += kSyncingRequiresEncryption;
  ASSERT_TRUE(testing::runUntil([&] { return statusReads(withFolder); }));
  ASSERT_TRUE(testing::runUntil([&] { return view_->folder().picker() && view_->folder().picker()->path() == folder_.string(); }));
  EXPECT_NE(view_->folder().picker()->disableButton(), nullptr);
}

TEST_F(SynchronizationViewGuiTest, ReturnFromDataAccessReloads) {
  show();
  ASSERT_TRUE(testing::runUntil([&] { return statusReads(kSetUpEncryption); }));
  const int before = checks_;
  EXPECT_EQ(privacy().dataAccessButton().get_accessible()->get_name(), "Data access");
  click(privacy().dataAccessButton());
  ASSERT_TRUE(testing::runUntil([&] { return dataAccess_.has_value(); }));
  // Set up meanwhile on the data access screen.
  configured_ = true;
  testing::pumpEvents();
  EXPECT_EQ(checks_, before);
  dataAccess_->complete();
  ASSERT_TRUE(testing::runUntil([&] { return statusReads(kDataProtected); }));
  EXPECT_EQ(checks_, before + 1);
}

TEST_F(SynchronizationViewGuiTest, FolderBlockShowsTheStoredFolderOrTheReadError) {
  runTask(settings_->setSyncPath(folder_.string()));
  show();
  ASSERT_NE(view_->folder().picker(), nullptr);
  EXPECT_EQ(view_->folder().picker()->path(), folder_.string());
  hide();
  folderReadFails_ = true;
  show();
  EXPECT_EQ(view_->folder().picker(), nullptr);
  ASSERT_NE(view_->folder().errorLabel(), nullptr);
  EXPECT_EQ(view_->folder().errorLabel()->get_text(), "Error: Permission denied");
  EXPECT_TRUE(view_->folder().errorLabel()->get_mapped());
}

TEST_F(SynchronizationViewGuiTest, CopyNodeIdPutsItOnTheClipboard) {
  show();
  NodeId& node = view_->nodeId();
  EXPECT_EQ(node.nodeIdLabel().get_text(), kNode);
  EXPECT_EQ(node.copyButton().get_tooltip_text(), "Copy Node ID");
  click(node.copyButton());
  ASSERT_TRUE(testing::runUntil([&] { return snackBarShows(kNodeIdCopied, AppSnackBarSeverity::info); }));
  gchar* held = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(std::string(held), kNode);
  g_free(held);
}

TEST_F(SynchronizationViewGuiTest, CopyWithoutAUsableClipboardSaysSo) {
  clipboardWorks_ = false;
  show();
  click(view_->nodeId().copyButton());
  ASSERT_TRUE(testing::runUntil([&] { return snackBarShows(kNodeIdNotCopied, AppSnackBarSeverity::error); }));
}

TEST_F(SynchronizationViewGuiTest, OutsideARouteThePageIsEmpty) {
  SynchronizationPage outside(false, [this] { return services(); });
  EXPECT_EQ(outside.view(), nullptr);
  EXPECT_TRUE(outside.get_children().empty());
  SynchronizationPage inside(true, [this] { return services(); });
  ASSERT_NE(inside.view(), nullptr);
}

TEST_F(SynchronizationViewGuiTest, Screenshots) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = mode == ThemeMode::light ? "light" : "dark";
    gate_.emplace();
    show(mode);
    ASSERT_TRUE(testing::runUntil([&] { return statusReads(kCheckingEncryptionStatus) && checks_ > 0; }));
    saveWindow(window_, "privacy-and-sync-checking-" + theme);
    gate_->complete();
    ASSERT_TRUE(testing::runUntil([&] { return statusReads(kSetUpEncryption); }));
    saveWindow(window_, "privacy-and-sync-unprotected-" + theme);
    hide();
    gate_.reset();
    configured_ = true;
    show(mode);
    ASSERT_TRUE(testing::runUntil([&] { return statusReads(kDataProtected); }));
    saveWindow(window_, "privacy-and-sync-protected-" + theme);
    hide();
    configured_ = false;
  }
}

}  // namespace
}  // namespace qv::synchronization
