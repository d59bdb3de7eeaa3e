// The HTTP sync section as a person meets it: the switch, the plaintext
// protection dialog, the reset button and dialog, the snack bar; and how each
// state looks, light and dark.
#include "quillvane/screens/synchronization/http_sync_option_content.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"
#include "testing/fakes/temp_dir.h"

namespace qv::synchronization {
namespace {

// The push button labelled `label` inside `widget`, or nullptr.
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

void click(Gtk::Widget& widget) {
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
}

void saveDialog(Gtk::Dialog& dialog, const std::string& name) {
  testing::waitForFrames(dialog, 4);
  auto window = dialog.get_window();
  ASSERT_TRUE(window);
  auto pixels = Gdk::Pixbuf::create(window, 0, 0, window->get_width(), window->get_height());
  ASSERT_TRUE(pixels);
  pixels->save((testing::screenshotDirectory() / (name + ".png")).string(), "png");
}

class HttpSyncOptionGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  HttpSyncOptionCollaborators collaborators() {
    HttpSyncOptionCollaborators with;
    SynchronizationBlocCollaborators settingsWith;
    settingsWith.preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path()));
    settingsWith.httpSyncGuard = []() -> Task<void> { co_return; };
    settings_ = std::make_shared<SynchronizationBloc>(settingsWith);
    with.settings = settings_;
    with.transport.nodeId = [] { return std::string("node-a"); };
    with.transport.refreshNetworkSyncState = []() -> Task<void> { co_return; };
    with.transport.resetHttpSync = [this]() -> Task<std::optional<std::string>> {
      ++resets_;
      co_return std::string("tok-7");
    };
    with.keys.warmup = []() -> Task<void> { co_return; };
    with.keys.isPersonalAccessSetupIncomplete = []() -> Task<bool> { co_return false; };
    with.keys.resolvesCurrentUserMasterKey = []() -> Task<bool> { co_return true; };
    with.keys.assertPersonalAccessSetupComplete = []() -> Task<void> { co_return; };
    with.migration.countPlaintextEpochs = [this]() -> Task<std::int64_t> { co_return plaintext_; };
    with.migration.start = []() -> Task<bool> { co_return false; };
    with.migration.isInProgress = [] { return false; };
    with.log = std::make_shared<AppLogger>(LogLevel::trace, nullptr);
    return with;
  }

  void showSection() {
    section_ = std::make_unique<HttpSyncOptionSection>(collaborators());
    scaffold_.body().pack_start(*section_, Gtk::PACK_SHRINK);
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.showAndWait();
    ASSERT_TRUE(testing::runUntil([&] { return !section_->controller().state().busy; }));
  }

  Gtk::Dialog* waitForDialog() {
    testing::runUntil([&] { return section_->openDialog() && section_->openDialog()->get_mapped(); });
    return section_->openDialog();
  }

  qv::test::TempDir dir_;
  std::shared_ptr<SynchronizationBloc> settings_;
  std::int64_t plaintext_ = 0;
  int resets_ = 0;
  testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Sync", {}, {}};
  std::unique_ptr<HttpSyncOptionSection> section_;
};

TEST_F(HttpSyncOptionGuiTest, CancellingTheProtectionDialogLeavesSyncOff) {
  plaintext_ = 3;
  showSection();
  EXPECT_EQ(section_->content().toggleSwitch().get_accessible()->get_name(), "HTTP Sync");
  click(section_->content().toggleSwitch());
  Gtk::Dialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Protect existing data?");
  EXPECT_TRUE(dialog->get_modal());
  // The switch keeps its old position while the dialog asks.
  EXPECT_TRUE(testing::runUntil([&] { return !section_->content().toggleSwitch().get_active(); }));
  saveDialog(*dialog, "http-sync-plaintext-dialog-light");
  Gtk::Button* cancel = buttonLabelled(*dialog, "Cancel");
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(buttonLabelled(*dialog, "Open Data access"), nullptr);
  ASSERT_NE(buttonLabelled(*dialog, "Protect Local Data"), nullptr);
  click(*cancel);
  ASSERT_TRUE(testing::runUntil([&] { return !section_->controller().isWorking(); }));
  EXPECT_FALSE(dialog->get_visible());
  EXPECT_FALSE(settings_->isHttpSyncEnabled());
  EXPECT_FALSE(section_->content().toggleSwitch().get_active());
  EXPECT_EQ(section_->content().errorLabel(), nullptr);

  // Asked again over the dark theme, and dismissed with Escape.
  frame_.setThemeMode(ThemeMode::dark);
  testing::pumpEvents();
  click(section_->content().toggleSwitch());
  dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  saveDialog(*dialog, "http-sync-plaintext-dialog-dark");
  testing::tapKey(*dialog, GDK_KEY_Escape);
  ASSERT_TRUE(testing::runUntil([&] { return !section_->controller().isWorking() && !dialog->get_visible(); }));
  EXPECT_FALSE(settings_->isHttpSyncEnabled());
}

TEST_F(HttpSyncOptionGuiTest, TurningOnThenResettingShowsTheToken) {
  showSection();
  EXPECT_EQ(section_->content().resetButton(), nullptr);
  click(section_->content().toggleSwitch());
  ASSERT_TRUE(testing::runUntil([&] { return section_->content().resetButton() != nullptr; }));
  EXPECT_TRUE(settings_->isHttpSyncEnabled());
  EXPECT_TRUE(section_->content().toggleSwitch().get_active());

  testing::pumpEvents();
  click(*section_->content().resetButton());
  Gtk::Dialog* dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->get_title(), "Reset HTTP Sync?");
  saveDialog(*dialog, "http-sync-reset-dialog-light");
  Gtk::Button* reset = buttonLabelled(*dialog, "Reset");
  ASSERT_NE(reset, nullptr);
  click(*reset);
  SnackBarHost& host = scaffold_.snackBarHost();
  ASSERT_TRUE(testing::runUntil([&] { return host.messageLabel().get_text() == "HTTP sync reset complete (Token: tok-7)"; }));

  // Declined over the dark theme: nothing is reset.
  ASSERT_TRUE(testing::runUntil([&] { return section_->content().resetButton() != nullptr; }));
  frame_.setThemeMode(ThemeMode::dark);
  testing::pumpEvents();
  click(*section_->content().resetButton());
  dialog = waitForDialog();
  ASSERT_NE(dialog, nullptr);
  saveDialog(*dialog, "http-sync-reset-dialog-dark");
  Gtk::Button* cancel = buttonLabelled(*dialog, "Cancel");
  ASSERT_NE(cancel, nullptr);
  click(*cancel);
  ASSERT_TRUE(testing::runUntil([&] { return !dialog->get_visible(); }));
  EXPECT_EQ(resets_, 1);
}

// --- How each state looks

TEST(HttpSyncOptionScreenshots, EveryStateLightAndDark) {
  testing::initGtkForTests();
  const recovery::PersonalCryptoDiagnostic diagnostic(recovery::PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
                                                      recovery::PersonalCryptoDiagnosticAction::restoreKeyMaterial,
                                                      "desktop.http_sync.download");
  struct Case {
    std::string name;
    HttpSyncOptionState state;
  };
  const Case cases[] = {
      {"off", {.enabled = false, .busy = false}},
      {"suspended", {.enabled = true, .active = true, .suspended = true, .busy = false}},
      {"paused", {.enabled = true, .active = false, .busy = false}},
      {"busy", {.enabled = true, .busy = true}},
      {"error", {.enabled = false,
                 .busy = false,
                 .errorMessage = "The sync service is unavailable right now. Try again later. Sync stays off.",
                 .diagnostic = diagnostic}},
      {"retired-key", {.enabled = true,
                       .active = true,
                       .busy = false,
                       .retiredKeyNotice = true,
                       .errorMessage = HttpSyncOption::httpSyncFailureMessage(
                           std::make_exception_ptr(sync::RetiredDekUploadException("retired")), true)}},
  };
  for (const Case& c : cases) {
    for (auto [mode, theme] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
      HttpSyncOptionContent content(c.state, [](bool) {}, [] {});
      testing::captureThemed(content, "http-sync-" + c.name + "-" + theme, mode);
    }
  }
}

}  // namespace
}  // namespace qv::synchronization
