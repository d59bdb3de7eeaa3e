// The plugin on a drawn view: it opens its service and session after the
// view's first frame, ahead of any call, and the calls then behave as they
// do without that. Every case runs in a fresh process, since libsecret keeps
// its service for the whole process.
#include "plugins/secure_storage/secure_storage_plugin.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugins/secure_storage/testing/keyring_sessions.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "testing/fakes/login_keyring.h"

namespace qv::plugins::secure_storage {
namespace {

using namespace std::chrono_literals;
using engine::Value;
using testing::ApplicationEnd;
using testing::openSessions;
using testing::PluginHarness;
using testing::runUntil;

constexpr char kChannel[] = "quillvane/secure_storage";

// Counts the sessions when the window first paints, then shows it.
class DrawnWindow {
 public:
  explicit DrawnWindow(PluginHarness& harness) : window_(GTK_WIDGET(harness.window())) {
    g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
    gtk_widget_show_all(window_);
  }
  bool drawn() const { return sessions_at_first_frame_ >= 0; }
  int sessionsAtFirstFrame() const { return sessions_at_first_frame_; }

 private:
  static gboolean onDraw(GtkWidget*, cairo_t*, gpointer data) {
    auto* self = static_cast<DrawnWindow*>(data);
    if (self->sessions_at_first_frame_ < 0) self->sessions_at_first_frame_ = openSessions();
    return FALSE;
  }

  GtkWidget* window_;
  int sessions_at_first_frame_ = -1;
};

// Stores an item as another program would, without this process's libsecret.
bool storeOutside(const std::string& key, const std::string& value) {
  const gchar* argv[] = {"secret-tool", "store", "--label=test", "xdg:schema", "app.quillvane.Tracker.secrets",
                         "key", key.c_str(), nullptr};
  g_autoptr(GSubprocess) tool =
      g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDIN_PIPE, nullptr);
  if (tool == nullptr) return false;
  return g_subprocess_communicate_utf8(tool, value.c_str(), nullptr, nullptr, nullptr, nullptr) &&
         g_subprocess_get_successful(tool);
}

TEST(SecureStorageEarlySessionTest, TheSessionOpenedAfterTheFirstFrameServesTheCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = openSessions();
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar);
        ApplicationEnd app(harness.messenger(), kChannel);
        DrawnWindow window(harness);
        const bool opened_early = runUntil([&] { return window.drawn() && openSessions() == before + 1; });

        const bool answered = app.call("write", {{"key", "test/early/a"}, {"value", "1"}}).ok() &&
                              app.value("read", {{"key", "test/early/a"}}) == "1" &&
                              app.call("delete", {{"key", "test/early/a"}}).ok();
        std::fprintf(stderr, "before=%d at_first_frame=%d early=%d answered=%d sessions=%d\n", before,
                     window.sessionsAtFirstFrame(), opened_early ? 1 : 0, answered ? 1 : 0, openSessions() - before);
        std::_Exit(before >= 0 && window.sessionsAtFirstFrame() == before && opened_early && answered &&
                           openSessions() == before + 1
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A call that comes while the session is being opened waits for it.
TEST(SecureStorageEarlySessionTest, ACallRightAfterTheFirstFrameSharesTheEarlySession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = openSessions();
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar);
        ApplicationEnd app(harness.messenger(), kChannel);
        DrawnWindow window(harness);
        runUntil([&] { return window.drawn(); });
        const bool answered = app.call("read", {{"key", "test/early/never-written"}}).ok();
        std::fprintf(stderr, "answered=%d sessions=%d\n", answered ? 1 : 0, openSessions() - before);
        std::_Exit(before >= 0 && answered && openSessions() == before + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Opening a session asks nothing of a locked keyring; the calls after it
// prompt and fail as they would have.
TEST(SecureStorageEarlySessionTest, ALockedKeyringIsNotPromptedForEarlyAndStillRefusesTheCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool stored = storeOutside("test/early/locked", "secret");
        qv::test::CancellingPrompter prompter;
        qv::test::lockLoginCollection();
        const int before = openSessions();
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar);
        ApplicationEnd app(harness.messenger(), kChannel);
        DrawnWindow window(harness);
        const bool opened_early = runUntil([&] { return window.drawn() && openSessions() == before + 1; });
        const int prompts_early = prompter.cancelled();

        engine::MethodOutcome missing = app.call("read", {{"key", "test/early/never-written"}});
        engine::MethodOutcome locked = app.call("read", {{"key", "test/early/locked"}});
        const bool refused = missing.ok() && missing.value() == Value() && !locked.ok() &&
                             locked.error().code == "KeyringUnlockCancelled" && prompter.cancelled() == 1;
        qv::test::unlockLoginCollection();
        const bool cleaned = app.call("delete", {{"key", "test/early/locked"}}).ok();
        std::fprintf(stderr, "stored=%d owned=%d early=%d prompts_early=%d refused=%d cleaned=%d\n", stored ? 1 : 0,
                     prompter.owned() ? 1 : 0, opened_early ? 1 : 0, prompts_early, refused ? 1 : 0, cleaned ? 1 : 0);
        std::_Exit(stored && prompter.owned() && opened_early && prompts_early == 0 && refused && cleaned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string secretServiceOwner() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (reply == nullptr) return "";
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  return owner;
}

// A new keyring daemon takes over the session's keyring, as after a crash
// and a restart.
bool replaceKeyringDaemon() {
  const gchar* argv[] = {"gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets", "--daemonize",
                         nullptr};
  g_autoptr(GSubprocess) daemon = g_subprocess_newv(
      argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                          G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      nullptr);
  return daemon != nullptr &&
         g_subprocess_communicate_utf8(daemon, qv::test::kLoginPassword, nullptr, nullptr, nullptr, nullptr) &&
         g_subprocess_get_successful(daemon);
}

// The session opened early belongs to the provider that ran then; one that
// took over since is opened afresh by the first call.
TEST(SecureStorageEarlySessionTest, AProviderThatTookOverSinceTheEarlyOpeningIsOpenedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = openSessions();
        const std::string first = secretServiceOwner();
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar);
        ApplicationEnd app(harness.messenger(), kChannel);
        DrawnWindow window(harness);
        const bool opened_early = runUntil([&] { return window.drawn() && openSessions() == before + 1; });
        const bool replaced = replaceKeyringDaemon() && runUntil([&] {
                                const std::string owner = secretServiceOwner();
                                return !owner.empty() && owner != first;
                              });
        // Lets the bus's word of the new owner reach the plugin's service.
        runUntil([] { return false; }, 200ms);

        const bool answered = app.call("write", {{"key", "test/early/replaced"}, {"value", "1"}}).ok() &&
                              app.value("read", {{"key", "test/early/replaced"}}) == "1" &&
                              app.call("delete", {{"key", "test/early/replaced"}}).ok();
        std::fprintf(stderr, "early=%d replaced=%d answered=%d\n", opened_early ? 1 : 0, replaced ? 1 : 0,
                     answered ? 1 : 0);
        std::_Exit(opened_early && replaced && answered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writes a bus activation file for a name whose program only leaves a mark
// and fails (so the bus answers at once), and has the bus read it.
std::string activatableName(const std::string& mark) {
  const std::string name = "org.quillvane.test.ActivatableSecrets";
  const std::string directory = std::string(g_get_user_data_dir()) + "/dbus-1/services";
  g_mkdir_with_parents(directory.c_str(), 0700);
  const std::string file = "[D-BUS Service]\nName=" + name + "\nExec=/bin/sh -c \"touch " + mark + "; exit 1\"\n";
  g_file_set_contents((directory + "/" + name + ".service").c_str(), file.c_str(), -1, nullptr);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  g_autoptr(GVariant) reloaded =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  return name;
}

// With no provider on the bus the early opening does nothing, and does not
// have the bus start one: that is left to the readiness check and the calls.
TEST(SecureStorageEarlySessionTest, WithoutAProviderNothingIsStartedEarly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string mark = std::string(g_get_user_runtime_dir()) + "/activated";
        g_setenv("SECRET_SERVICE_BUS_NAME", activatableName(mark).c_str(), TRUE);
        PluginHarness harness("SecureStoragePlugin", secure_storage_plugin_register_with_registrar);
        ApplicationEnd app(harness.messenger(), kChannel);
        DrawnWindow window(harness);
        runUntil([&] { return window.drawn(); });
        // Time for an early opening to reach the bus, were there one.
        runUntil([] { return false; }, 500ms);
        const bool started_early = g_file_test(mark.c_str(), G_FILE_TEST_EXISTS);

        engine::MethodOutcome read = app.call("read", {{"key", "k"}});
        const bool started_by_call = runUntil([&] { return g_file_test(mark.c_str(), G_FILE_TEST_EXISTS); });
        std::fprintf(stderr, "started_early=%d code=%s started_by_call=%d\n", started_early ? 1 : 0,
                     read.ok() ? "ok" : read.error().code.c_str(), started_by_call ? 1 : 0);
        std::_Exit(!started_early && !read.ok() && read.error().code == "NoSecretService" && started_by_call ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::plugins::secure_storage
