#include "plugins/url_launcher/url_launcher_plugin.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/async/run.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/url_launcher_client.h"
#include "testing/fakes/temp_dir.h"

namespace qv::plugins::url_launcher {
namespace {

using testing::ApplicationEnd;
using testing::PluginHarness;
using testing::runUntil;

// A desktop of its own: XDG folders in a fresh directory whose default https
// handler is a script that writes the URL it was given to a file. GLib reads
// these folders once, so they are set before main runs.
class TestDesktop {
 public:
  TestDesktop() {
    std::filesystem::path data = root_.file("data");
    std::filesystem::path config = root_.file("config");
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    std::string script = root_.file("browser.sh").string();
    write(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + root().string() + "/opened.part' && mv '" + root().string() +
                      "/opened.part' '" + opened() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    write(data / "applications" / "qv-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" + script +
              " %u\nMimeType=x-scheme-handler/https;\n");
    write(config / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=qv-test-browser.desktop\n");
    g_setenv("XDG_DATA_HOME", data.c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", config.c_str(), TRUE);
    g_setenv("XDG_DATA_DIRS", root_.file("none").c_str(), TRUE);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  std::string opened() const { return root_.file("opened").string(); }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  test::TempDir root_;
};

TestDesktop& desktop() {
  static TestDesktop instance;
  return instance;
}
const bool desktop_ready = (desktop(), true);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UrlLauncherDesktopTest : public ::testing::Test {
 protected:
  PluginHarness harness_{"UrlLauncherPlugin", url_launcher_plugin_register_with_registrar,
                         PluginHarness::Surface::Headless};
  ApplicationEnd app_{harness_.messenger(), "quillvane/url_launcher"};
};

TEST_F(UrlLauncherDesktopTest, LaunchStartsTheDefaultHandlerWithTheUrl) {
  // The folder monitor wakes the loop when the handler's file appears.
  GFile* folder = g_file_new_for_path(desktop().root().c_str());
  GFileMonitor* monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_NONE, nullptr, nullptr);

  ASSERT_TRUE(app_.call("launch", {{"url", "https://example.com/docs?page=1"}}).ok());

  EXPECT_TRUE(runUntil([] { return g_file_test(desktop().opened().c_str(), G_FILE_TEST_EXISTS); }));
  EXPECT_EQ(readFile(desktop().opened()), "https://example.com/docs?page=1");
  g_object_unref(monitor);
  g_object_unref(folder);
}

TEST_F(UrlLauncherDesktopTest, CanLaunchAsksTheDesktopForAHandler) {
  EXPECT_EQ(app_.value("canLaunch", {{"url", "https://example.com"}}), true);
  EXPECT_EQ(app_.value("canLaunch", {{"url", "mailto:a@example.com"}}), false);
}

TEST_F(UrlLauncherDesktopTest, LaunchWithoutAHandlerFails) {
  engine::MethodOutcome outcome = app_.call("launch", {{"url", "mailto:a@example.com"}});

  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "LaunchFailed");
}

// The application's client against the real plugin.
TEST_F(UrlLauncherDesktopTest, TheClientGetsRefusalsAsInvalidUrl) {
  platform::UrlLauncherClient client(harness_.messenger());

  EXPECT_TRUE(runTask(client.canLaunch("https://example.com")));
  EXPECT_FALSE(runTask(client.canLaunch("javascript:alert(1)")));
  try {
    runTask(client.launch("file:///etc/passwd"));
    FAIL() << "no exception";
  } catch (const platform::PlatformException& error) {
    EXPECT_EQ(error.code(), platform::kInvalidUrl);
  }
}

}  // namespace
}  // namespace qv::plugins::url_launcher
