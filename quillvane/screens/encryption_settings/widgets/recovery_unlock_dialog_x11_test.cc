// The unlock dialog as a person meets it on a real X display: the pointer
// clicks the field and the buttons and the keyboard types (xdotool), over a
// key manager on the session's real keyring, the loopback backend and a real
// shared folder. Each step's effect is read back before the next one.
#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/async/detach.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/screens/encryption_settings/access_code_clipboard.h"
#include "quillvane/screens/encryption_settings/testing/unlock_world.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_code_display_dialog.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/fake_backend.h"

namespace qv::encryption_settings {
namespace {

using qv::test::FakeBackend;

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The centre of `widget` on the root window.
std::pair<int, int> centreOf(Gtk::Widget& widget) {
  int originX = 0;
  int originY = 0;
  Gtk::Widget* top = widget.get_toplevel();
  gdk_window_get_origin(top->get_window()->gobj(), &originX, &originY);
  int x = 0;
  int y = 0;
  widget.translate_coordinates(*top, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, x, y);
  return {originX + x, originY + y};
}

// Where the pointer is on the root window.
std::optional<std::pair<int, int>> pointerLocation() {
  FILE* pipe = popen("xdotool getmouselocation --shell", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[256];
  for (std::size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return std::nullopt;
  auto value = [&](const std::string& key) {
    const std::size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 1);
  };
  return std::pair{value("X"), value("Y")};
}

// A press and release of the first button over `widget`.
void click(Gtk::Widget& widget) {
  ASSERT_TRUE(testing::runUntil([&] { return widget.get_mapped() && widget.get_allocated_width() > 1; }));
  testing::pumpEvents();
  const auto [x, y] = centreOf(widget);
  // xdotool waits for a motion, which never comes when the pointer is there
  // already: it steps aside first.
  if (pointerLocation() == std::pair{x, y}) {
    ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(x + 3) + " " + std::to_string(y + 2)));
    testing::pumpEvents();
  }
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y)));
  testing::pumpEvents();
  ASSERT_TRUE(xdotool("click 1"));
  testing::pumpEvents();
}

// Clicks into `entry` and types `text` key by key.
void typeInto(Gtk::Entry& entry, const std::string& text) {
  click(entry);
  ASSERT_TRUE(testing::runUntil([&] { return entry.has_focus(); })) << "the click gave the field the keyboard";
  ASSERT_TRUE(xdotool("type --delay 2 " + quoted(text)));
  ASSERT_TRUE(testing::runUntil([&] { return entry.get_text() == text; }))
      << "field holds \"" << std::string(entry.get_text()) << "\"";
}

void pressReturn() { ASSERT_TRUE(xdotool("key Return")); }

class RecoveryUnlockDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  RecoveryUnlockDialogTest() {
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.move(0, 0);
    window_.showAndWait();
  }
  ~RecoveryUnlockDialogTest() override {
    for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
      if (dynamic_cast<RecoveryUnlockDialog*>(top) != nullptr || dynamic_cast<RecoveryCodeDisplayDialog*>(top)) {
        top->hide();
      }
    }
    testing::pumpEvents();
  }

  // Opens the dialog over the page; the result lands in `result_`.
  RecoveryUnlockDialog& open(RecoveryUnlockInputs inputs, std::optional<RecoveryUnlockServices> services = {}) {
    done_ = false;
    detach([](RecoveryUnlockDialogTest* self, RecoveryUnlockServices with, RecoveryUnlockInputs in) -> Task<void> {
      Task<std::optional<bool>> showing = showRecoveryUnlockDialog(&self->scaffold_.body(), std::move(with),
                                                                   std::move(in), false);
      self->result_ = co_await std::move(showing);
      self->done_ = true;
    }(this, services ? *services : world_.services(), std::move(inputs)));
    RecoveryUnlockDialog* dialog = nullptr;
    EXPECT_TRUE(testing::runUntil([&] {
      for (Gtk::Window* top : Gtk::Window::list_toplevels()) {
        if (auto* found = dynamic_cast<RecoveryUnlockDialog*>(top); found && found->get_mapped()) dialog = found;
      }
      return dialog != nullptr;
    }));
    testing::pumpEvents();
    return *dialog;
  }
  RecoveryUnlockInputs withFolder() {
    RecoveryUnlockInputs inputs;
    inputs.syncFolderPath = world_.folder().string();
    return inputs;
  }
  // Waits for the unlock the click or key started to end in an error.
  void waitForError(RecoveryUnlockDialogTest*, RecoveryUnlockDialogContent& content) {
    ASSERT_TRUE(testing::runUntil([&] { return content.errorShown() && content.unlockButton().get_sensitive(); },
                                  std::chrono::seconds(60)));
  }
  std::string snackBarText() {
    return scaffold_.snackBarHost().queue().current() ? scaffold_.snackBarHost().queue().current()->message : "";
  }

  test::UnlockWorld world_;
  MaterialTheme material_;
  AppFrame frame_{"Quillvane", material_.light(), material_.dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Privacy and Sync", {}, {}};
  testing::TestWindow window_;
  std::optional<bool> result_;
  bool done_ = false;
};

std::string sloppy(const std::string& code) {
  std::string typed = "  ";
  for (char c : code) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A blank in place of the second dash: "  xxxx-xxxx-..." has it at 11.
  typed.replace(11, 1, " ");
  return typed + "  ";
}

TEST_F(RecoveryUnlockDialogTest, TheRightCodeTypedSloppilyUnlocksClosesWithTrueAndShowsTheSnackBar) {
  world_.onAccount(world_.codeWrap());
  RecoveryUnlockDialog& dialog = open(withFolder());
  RecoveryUnlockDialogContent& content = dialog.content();
  EXPECT_EQ(content.infoText().get_text(), "Enter your access code or password to unlock access on this device.");
  EXPECT_FALSE(content.input().get_visibility()) << "the input starts as bullets";

  const std::string typed = sloppy(world_.displayCode());
  typeInto(content.input(), typed);
  click(content.unlockButton());

  ASSERT_TRUE(testing::runUntil([&] { return done_; }, std::chrono::seconds(60))) << content.errorText();
  EXPECT_EQ(result_, true);
  EXPECT_EQ(snackBarText(), "Access unlocked successfully!");
  EXPECT_EQ(scaffold_.snackBarHost().queue().current()->severity, AppSnackBarSeverity::success);
  EXPECT_EQ(world_.setupState(), "complete:" + world_.kid());
  EXPECT_EQ(world_.folderReads, 0);
}

TEST_F(RecoveryUnlockDialogTest, AWrongPasswordKeepsTheTextAndShowsTheError) {
  world_.onAccount(world_.passwordWrap("correct horse battery staple"));
  RecoveryUnlockDialog& dialog = open({});
  RecoveryUnlockDialogContent& content = dialog.content();

  typeInto(content.input(), "wrong horse battery staple");
  pressReturn();
  ASSERT_NO_FATAL_FAILURE(waitForError(this, content));

  EXPECT_EQ(content.errorText(),
            "Failed to unlock access. Invalid access code or password, or no access methods found on server.");
  EXPECT_EQ(content.input().get_text(), "wrong horse battery staple");
  EXPECT_TRUE(content.input().get_style_context()->has_class("error"));
  EXPECT_FALSE(done_);

  // The eye shows what was typed; the next attempt clears the error first.
  click(content.eyeButton());
  ASSERT_TRUE(testing::runUntil([&] { return content.input().get_visibility(); }));
  EXPECT_EQ(content.eyeButton().get_accessible()->get_name(), "Hide access code or password");
  click(content.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return done_; }));
  EXPECT_EQ(result_, false);
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=dialogCancelled"));
}

TEST_F(RecoveryUnlockDialogTest, ARefusedServerAndAFolderWithoutWrapsShowTheCombinedMessage) {
  world_.provisioning().backend.always("GET", "/portal/umk-wraps/latest-key-id/",
                                       FakeBackend::apiError(403, "forbidden"));
  world_.provisioning().backend.always("GET", "/portal/umk-wraps/", FakeBackend::apiError(403, "forbidden"));
  RecoveryUnlockDialog& dialog = open(withFolder());
  RecoveryUnlockDialogContent& content = dialog.content();

  typeInto(content.input(), "some long access password");
  click(content.unlockButton());
  ASSERT_NO_FATAL_FAILURE(waitForError(this, content));

  EXPECT_EQ(content.errorText(),
            "Access unlock failed from both server and filesystem. Server: Your session was not accepted. Sign in "
            "again, then retry unlocking.. Filesystem: No access methods found in filesystem sync. Please ensure "
            "access was set up on another device.");
}

TEST_F(RecoveryUnlockDialogTest, NoProvisioningAndNoFolderSayNoSourceIsAvailable) {
  RecoveryUnlockDialog& dialog = open({}, world_.services(false));
  RecoveryUnlockDialogContent& content = dialog.content();

  typeInto(content.input(), world_.displayCode());
  click(content.unlockButton());
  ASSERT_NO_FATAL_FAILURE(waitForError(this, content));

  EXPECT_EQ(content.errorText(),
            "No access source available. Please check your internet connection or configure filesystem sync.");
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=keyUnlockFailed category=noSourceConfigured"));
}

TEST_F(RecoveryUnlockDialogTest, CurrentAccountModeSaysWhatItVerifiesAndLeavesSetUpUnmarked) {
  RecoveryUnlockServices services = world_.services();
  std::optional<std::string> passed;
  bool withCode = false;
  services.unlockCurrentAccount = [&](RecoveryUnlockServices::Password password,
                                      RecoveryUnlockServices::Secret secret) -> Task<crypto::CurrentAccountUnlock> {
    passed = password ? std::string(password->view()) : "";
    withCode = secret.has_value();
    co_return crypto::CurrentAccountUnlock::unlocked;
  };
  RecoveryUnlockInputs inputs;
  inputs.currentAccountVerification = true;
  RecoveryUnlockDialog& dialog = open(inputs, services);
  RecoveryUnlockDialogContent& content = dialog.content();
  EXPECT_EQ(content.infoText().get_text(),
            "Enter your existing access code or password to verify Personal Access for HTTP Sync on this device.");

  typeInto(content.input(), world_.displayCode());
  click(content.unlockButton());
  ASSERT_TRUE(testing::runUntil([&] { return done_; }, std::chrono::seconds(60)));

  EXPECT_EQ(result_, true);
  EXPECT_EQ(passed, world_.displayCode());
  EXPECT_TRUE(withCode);
  EXPECT_FALSE(world_.setupState());
}

TEST_F(RecoveryUnlockDialogTest, PasswordsWithATrailingBlankUnlockWhetherTheWizardOrAddMadeThem) {
  for (const std::string& wrapped : {std::string("tree lamp wolf moon river "), std::string("tree lamp wolf moon river")}) {
    test::UnlockWorld world;
    world.inFolder(world.passwordWrap(wrapped));
    RecoveryUnlockInputs inputs;
    inputs.syncFolderPath = world.folder().string();
    RecoveryUnlockDialog& dialog = open(inputs, world.services(false));
    typeInto(dialog.content().input(), "tree lamp wolf moon river ");
    click(dialog.content().unlockButton());
    ASSERT_TRUE(testing::runUntil([&] { return done_; }, std::chrono::seconds(60)))
        << "\"" << wrapped << "\": " << dialog.content().errorText();
    EXPECT_EQ(result_, true);
    EXPECT_EQ(world.setupState(), "complete:" + world.kid());
  }
}

// What a second program on the display reads from the clipboard.
std::string clipboardText() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string held = text != nullptr ? text : "";
  g_free(text);
  return held;
}

TEST_F(RecoveryUnlockDialogTest, ACopiedCodeLeavesTheClipboardAMinuteLaterUnlessSomethingElseWasCopied) {
  VirtualScheduler clock;
  ScopedScheduler scoped(clock);
  const std::string code = world_.displayCode();
  RecoveryCodeDisplayDialog dialog(code);
  dialog.set_transient_for(window_);
  dialog.show();
  ASSERT_TRUE(testing::runUntil([&] { return dialog.get_mapped(); }));

  click(dialog.content().codeBox().copyButton());
  ASSERT_TRUE(testing::runUntil([&] { return dialog.content().notices().queue().current().has_value(); }))
      << "the click on Copy had no effect; the clipboard holds \"" << clipboardText() << "\"";
  EXPECT_EQ(dialog.content().notices().queue().current()->message, "Access code copied to clipboard");
  EXPECT_EQ(clipboardText(), code);
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(clipboardText(), code) << "still there before the minute is up";
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::runUntil([&] { return clipboardText().empty(); }));

  // Copied again, then something else copied meanwhile: that stays.
  click(dialog.content().codeBox().copyButton());
  ASSERT_TRUE(testing::runUntil([&] { return clipboardText() == code; }));
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "a meeting link", -1);
  clock.advance(std::chrono::seconds(60));
  testing::pumpEvents();
  ASSERT_TRUE(testing::runUntil([&] { return clipboardText() == "a meeting link"; }));

  // Once the copy's notice has ended, the first click reaches the button
  // that the notice lay over.
  ASSERT_TRUE(testing::runUntil([&] { return !dialog.content().notices().queue().current().has_value(); }));
  bool closed = false;
  dialog.setOnClosed([&] { closed = true; });
  click(dialog.content().savedButton());
  EXPECT_TRUE(testing::runUntil([&] { return closed; }));
}

}  // namespace
}  // namespace qv::encryption_settings
