// The bundle as a user starts it: build/bundle/quillvane as a child process on
// the session's display, with its own home and data folders, watched through
// its start-up lines on standard error and closed the way a window manager
// closes a window. Xlib is loaded at run time, as the application does.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Bundle;
using test::contentOf;
using test::inspect;
using test::kPatienceMs;
using test::waitForReadySnapshot;
using test::X11Client;

class AppBundleTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> isolatedHome() const {
    return {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"GDK_BACKEND", "x11"}};
  }

  test::TempDir home_;
  X11Client x11_;
};

TEST_F(AppBundleTest, TwoCloseRequestsRunOneShutdownAndTheProcessEndsWithStatus0) {
  Bundle bundle(isolatedHome());
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowManagerComplete")) << bundle.output();
  // Whichever screen start-up ends on, a close request takes the one shutdown path.
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << bundle.output();
  x11_.requestClose(window);
  x11_.requestClose(window);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
  EXPECT_EQ(bundle.output().find("stage=shutdown"), std::string::npos) << bundle.output();
}

TEST_F(AppBundleTest, WithoutASessionBusStartUpShowsTheCredentialFailureScreen) {
  auto environment = isolatedHome();
  environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_.path() / "no-bus").string();
  Bundle bundle(environment);
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup stage=credentialPreflight outcome=failed")) << bundle.output();
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=runApp surface=recovery")) << bundle.output();
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete surface=recovery"))
      << bundle.output();
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << bundle.output();
  EXPECT_EQ(bundle.output().find("stage=applicationConfiguration"), std::string::npos)
      << "the container set-up never began, so the screen offers Try again";
  x11_.requestClose(window);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
}

// The status line's dot and the spinners are drawn with Cairo: the started
// window, with the day timeline and its now line shown, maps no SVG loader
// (librsvg and its libraries are several megabytes resident for two shapes).
TEST_F(AppBundleTest, TheStartedWindowMapsNoSvgLoader) {
  constexpr unsigned kDrawingArea = 18;
  auto environment = isolatedHome();
  // The session turns the accessibility bridge off for display tests.
  environment["NO_AT_BRIDGE"] = "0";
  Bundle bundle(environment);
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  test::Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_TRUE(a11y.waitFor(kDrawingArea, "Current time")) << "no current-time line in\n" << a11y.describe() << bundle.output();
  // A few frames after the timeline's first paint.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ifstream maps("/proc/" + std::to_string(bundle.pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("librsvg"), std::string::npos) << line;
    EXPECT_EQ(line.find("pixbufloader-svg"), std::string::npos) << line;
  }
  test::closeBundle(x11_, bundle);
}


class SharedDataRootBundleTest : public AppBundleTest {
 protected:
  SharedDataRootBundleTest() {
    fs::create_directories(sockets_);
    fs::permissions(sockets_, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path dataRoot() const { return home_.path() / "home" / ".config" / "quillvane"; }
  std::map<std::string, std::string> withSocket(const std::string& name) const {
    auto environment = isolatedHome();
    environment["QUILLVANE_QA_INSPECTION_SOCKET"] = (sockets_ / name).string();
    return environment;
  }

  fs::path sockets_ = home_.path() / "sockets";
};

// A fresh profile's sync and protection settings are read from the session's
// sync settings: values, none of them listed as unavailable.
TEST_F(SharedDataRootBundleTest, AFreshProfileAnswersItsSyncAndProtectionSettingsAsValues) {
  Bundle bundle(withSocket("sync.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(waitForReadySnapshot(sockets_ / "sync.sock")) << bundle.output();
  const nlohmann::json state = nlohmann::json::parse(test::inspect(sockets_ / "sync.sock"));
  EXPECT_EQ(state["sync"]["httpEnabled"], false) << state.dump();
  EXPECT_EQ(state["sync"]["filesystemRoot"], "") << state.dump();
  EXPECT_EQ(state["sync"]["secureBookmarkPresent"], false) << state.dump();
  EXPECT_EQ(state["encryption"]["forced"], false) << state.dump();
  EXPECT_EQ(state["encryption"]["persistentPreference"], false) << state.dump();
  for (const char* name : {"sync.httpEnabled", "sync.filesystemRoot", "sync.secureBookmarkPresent",
                           "encryption.forced", "encryption.persistentPreference"}) {
    EXPECT_FALSE(state["unavailable"].contains(name)) << name << " " << state.dump();
  }
  test::closeBundle(x11_, bundle);
}

// Everything a first start made under the data folder is the owner's alone;
// a second bundle on the same folder shows why it cannot start, changes
// nothing and ends; the first keeps answering and loses nothing.
TEST_F(SharedDataRootBundleTest, SecondBundleOnTheDataFolderStopsAndTheFirstKeepsWorking) {
  const mode_t previous = ::umask(0);
  Bundle first(withSocket("first.sock"));
  ::umask(previous);
  ASSERT_TRUE(first.waitForLine("QuillvaneStartup milestone=diComplete")) << first.output();
  ASSERT_TRUE(waitForReadySnapshot(sockets_ / "first.sock")) << first.output();
  // The first start counts itself in the device-wide preferences once its
  // screens are up; that write is the first bundle's, so it comes first.
  const fs::path preferences = dataRoot() / "shared_preferences.json";
  bool counted = false;
  for (int attempt = 0; attempt < 200 && !counted; ++attempt) {
    counted = fs::exists(preferences) && contentOf(preferences).find("quillvane_reachout_launch_count_v1") !=
                                             std::string::npos;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(counted) << "the first start was never counted\n" << first.output();

  std::map<fs::path, std::string> before;
  for (const auto& entry : fs::recursive_directory_iterator(dataRoot())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
    if (!S_ISDIR(info.st_mode) && !entry.path().string().ends_with("-shm")) {
      before[entry.path()] = contentOf(entry.path());
    }
  }
  struct stat root {};
  ASSERT_EQ(::stat(dataRoot().c_str(), &root), 0);
  EXPECT_EQ(root.st_mode & 07777, 0700u);

  Bundle second(withSocket("second.sock"));
  ASSERT_TRUE(second.waitForLine("QuillvaneStartup stage=applicationConfiguration outcome=failed")) << second.output();
  ASSERT_TRUE(second.waitForLine("QuillvaneStartup milestone=windowSetupComplete surface=recovery")) << second.output();
  Window window = x11_.waitForWindow(second.pid());
  ASSERT_NE(window, static_cast<Window>(None)) << second.output();
  EXPECT_EQ(second.output().find("stage=profileBootstrap"), std::string::npos) << second.output();
  x11_.requestClose(window);
  EXPECT_EQ(second.waitForExit(), 0) << second.output();
  EXPECT_FALSE(fs::exists(sockets_ / "second.sock"));

  // The first bundle may have gone on writing; nothing was rewritten.
  for (const auto& [file, content] : before) {
    if (file.string().ends_with("-wal")) continue;
    EXPECT_TRUE(contentOf(file).starts_with(content)) << file << " was rewritten by the second bundle";
  }
  EXPECT_TRUE(inspect(sockets_ / "first.sock").starts_with("{\"schema\":1,\"ok\":true,"));
  Window firstWindow = x11_.waitForWindow(first.pid());
  ASSERT_NE(firstWindow, static_cast<Window>(None));
  x11_.requestClose(firstWindow);
  EXPECT_EQ(first.waitForExit(), 0) << first.output();
}

// A copy of the bundle whose configuration points the update feed at a
// loopback server: the program and its assets copied, its libraries linked.
class LoopbackFeedBundleTest : public SharedDataRootBundleTest {
 protected:
  // Each call makes its own copy: the program of an earlier call can still be
  // mapped by a process that outlives it, and writing it then fails.
  fs::path bundleWithFeed(const std::string& feedUrl) {
    const fs::path original = qv::testing::buildDirectory() / "bundle";
    const fs::path copy = home_.path() / ("bundle-" + std::to_string(++copies_));
    fs::create_directories(copy / "data");
    fs::copy_file(original / "quillvane", copy / "quillvane");
    fs::create_directory_symlink(original / "lib", copy / "lib");
    fs::copy(original / "data", copy / "data", fs::copy_options::recursive);
    const fs::path common = copy / "data" / "assets" / "config" / "common.json";
    nlohmann::json config = nlohmann::json::parse(contentOf(common));
    config["appcastUrl"] = feedUrl;
    std::ofstream(common, std::ios::trunc) << config.dump(2);
    return copy / "quillvane";
  }

  // The profile log once it holds `text`, or what it held at the patience limit.
  std::string waitForLog(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log.clear();
      if (fs::exists(dataRoot() / "profiles")) {
        for (const auto& entry : fs::recursive_directory_iterator(dataRoot() / "profiles")) {
          if (entry.path().extension() == ".log") log += contentOf(entry.path());
        }
      }
      if (log.find(text) != std::string::npos) return log;
      usleep(100'000);
    }
    return log;
  }

  test::FakeHttpServer feed_;
  int copies_ = 0;
};

std::string hostileFeed(const std::string& doctype, const std::string& version, const std::string& notes) {
  return "<?xml version=\"1.0\"?>" + doctype +
         "<rss version=\"2.0\" xmlns:qv=\"https://schemas.quillvane.app/appcast/1\"><channel>"
         "<qv:hostIntegration version=\"" + version +
         "\" protocolVersion=\"3\" actionUrl=\"https://docs.quillvane.example/i\"><qv:description>" + notes +
         "</qv:description></qv:hostIntegration></channel></rss>";
}

struct HostileFeedCase {
  std::string name;
  std::string body;
  std::string logged;
  std::string socket;
};

// Each feed once crashed, stalled or flooded the program at start; now it
// starts, logs the refusal and keeps answering on the inspection socket.
TEST_F(LoopbackFeedBundleTest, HostileFeedsAreRefusedAndTheProgramStaysResponsive) {
  std::string references;
  for (int i = 0; i < 5000; ++i) references += "&a;";
  const std::vector<HostileFeedCase> cases = {
      {"entities", hostileFeed("<!DOCTYPE rss [<!ENTITY a \"" + std::string(100'000, 'x') + "\">]>", "1.2.4", references),
       "declares a document type", "entities.sock"},
      {"overlong version", hostileFeed("", "1.2.3-" + std::string(30'000, 'a'), "notes"), "longer than 256 characters", "version.sock"},
  };
  for (const HostileFeedCase& c : cases) {
    const std::string body = c.body;
    feed_.on("GET", "/appcast.xml", [body](const auto&) { return test::FakeHttpResponse::text(200, body); });
    const fs::path program = bundleWithFeed(feed_.baseUrl() + "/appcast.xml");
    Bundle bundle(withSocket(c.socket), program);
    const fs::path socket = sockets_ / c.socket;
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=diComplete")) << c.name << bundle.output();
    EXPECT_THAT(waitForLog(c.logged), ::testing::HasSubstr(c.logged)) << c.name;
    EXPECT_TRUE(waitForReadySnapshot(socket)) << c.name;
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None)) << c.name;
    x11_.requestClose(window);
    EXPECT_EQ(bundle.waitForExit(), 0) << c.name << bundle.output();
  }
}

}  // namespace
}  // namespace qv
