// The helper application client and its event source through the real
// `gdbus` against the fake application on the test session's bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_kde_wayland/kde_helper_app_test_support.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_event_source.h"

namespace qv::tracking {
namespace {

using testing_support::FakeHelperApp;
using Item = StreamItem<KdeWaylandSourceEvent>;

std::vector<std::string> callsOf(const FakeHelperApp& app, const std::string& method) {
  std::vector<std::string> found;
  for (const std::string& line : app.calls()) {
    if (line == method || line.starts_with(method + "\t")) found.push_back(line);
  }
  return found;
}

KdeWaylandHelperAppDbusClient clientFor(const FakeHelperApp& app) {
  KdeWaylandHelperAppDbusClientOptions options;
  options.busName = app.busName();
  return KdeWaylandHelperAppDbusClient(options);
}

const char* kHelloWithLifecycle =
    R"(hello {"protocolVersion":4,"agentId":"app","agentVersion":"2.0.0","platformFamily":"wayland",)"
    R"("desktopFamily":"kde","sessionType":"wayland","installPath":"/x","bootSessionId":"boot-app-1",)"
    R"("capabilities":{"supportsFocusTracking":true,"supportsWindowTitleTracking":true,"supportsIdleTracking":true,)"
    R"("supportsLockTracking":true,"supportsWorkspaceTracking":true,"supportsFullscreenTracking":false,)"
    R"("supportsUrlTracking":true,"supportsRedactionAtSource":false,"requiresUserPermission":false,)"
    R"("requiresExternalHelper":true},"health":"healthy","appDbusScreenshotCapture":true,)"
    R"("lifecycleState":{"kind":"screenUnlocked","observedAt":"2026-12-17T08:00:00Z","state":"unlocked",)"
    R"("lifecycleOrder":1,"bootSessionId":"boot-app-1"}})"
    "\n";

TEST(KdeHelperAppDbusClient, HelloReadsTheHandshake) {
  FakeHelperApp app(kHelloWithLifecycle);
  KdeWaylandHelperAppHandshake handshake = runTask(clientFor(app).hello());
  ASSERT_FALSE(handshake.error) << *handshake.error;
  EXPECT_TRUE(handshake.isProtocolCompatible());
  ASSERT_TRUE(handshake.hello);
  EXPECT_EQ(handshake.hello->agentVersion, "2.0.0");
  EXPECT_EQ(handshake.hello->bootSessionId, "boot-app-1");
  EXPECT_TRUE(handshake.screenshotCapture);
  ASSERT_TRUE(handshake.lifecycleState);
  EXPECT_EQ(handshake.lifecycleState->at("kind"), "screenUnlocked");
}

TEST(KdeHelperAppDbusClient, HelloRetriesWhileTheObjectIsActivating) {
  struct Case {
    int unknownObjectReplies;
    bool succeeds;
  };
  for (const Case& c : {Case{5, true}, Case{6, false}}) {
    FakeHelperApp app("hello-unknown-object " + std::to_string(c.unknownObjectReplies) + "\n");
    const auto began = std::chrono::steady_clock::now();
    KdeWaylandHelperAppHandshake handshake = runTask(clientFor(app).hello());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(callsOf(app, "Hello").size(), 6u) << c.unknownObjectReplies;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    if (c.succeeds) {
      EXPECT_TRUE(handshake.isProtocolCompatible()) << handshake.error.value_or("");
    } else {
      ASSERT_TRUE(handshake.error);
      EXPECT_NE(handshake.error->find("gdbus exited 1: "), std::string::npos) << *handshake.error;
      EXPECT_NE(handshake.error->find("UnknownObject"), std::string::npos) << *handshake.error;
      EXPECT_FALSE(handshake.screenshotCapture);
    }
  }
}

TEST(KdeHelperAppDbusClient, ARepliedStringInDoubleQuotesIsNoStringTuple) {
  // gdbus prints a string holding only a single quote in double quotes.
  FakeHelperApp app("hello it's\n");
  KdeWaylandHelperAppHandshake handshake = runTask(clientFor(app).hello());
  EXPECT_EQ(handshake.error, "unexpected gdbus reply shape");
}

TEST(KdeHelperAppDbusClient, AnErrorReplyIsTheHandshakeError) {
  KdeWaylandHelperAppDbusClientOptions options;
  options.busName = testing_support::uniqueBusName();
  KdeWaylandHelperAppHandshake handshake = runTask(KdeWaylandHelperAppDbusClient(options).hello());
  ASSERT_TRUE(handshake.error);
  EXPECT_NE(handshake.error->find("ServiceUnknown"), std::string::npos) << *handshake.error;
  EXPECT_FALSE(handshake.isProtocolCompatible());
}

TEST(KdeHelperAppDbusClient, StringArgumentsArriveAsTheyWereGiven) {
  FakeHelperApp app;
  KdeWaylandHelperAppDbusClient client = clientFor(app);
  const std::vector<std::string> keys = {"[1]", "true", "'x'", "it's \"quoted\""};
  for (const std::string& key : keys) {
    ScreenshotResult result = runTask(client.captureActiveWindow(key, "win-1"));
    if (key.find('\'') != std::string::npos) {
      // gdbus prints the echoed key's reply in double quotes: no reply shape.
      EXPECT_EQ(result.unavailableReason, ScreenshotUnavailableReason::helperUnresponsive) << key;
      continue;
    }
    ASSERT_TRUE(result.reference) << key;
    EXPECT_EQ(result.reference->cacheKey, key);
    EXPECT_EQ(result.reference->width, 640);
  }
  std::vector<std::string> calls = callsOf(app, "CaptureActiveWindow");
  ASSERT_EQ(calls.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(calls[i], "CaptureActiveWindow\t" + keys[i] + "\t{\"windowUuid\":\"win-1\"}");
  }
  EXPECT_TRUE(runTask(client.acknowledgeEvent("[2]")));
  EXPECT_EQ(callsOf(app, "AcknowledgeEvent"), std::vector<std::string>{"AcknowledgeEvent\t[2]"});
}

TEST(KdeHelperAppDbusClient, CaptureAnswersAsTheApplicationDoes) {
  struct Case {
    std::string script;
    ScreenshotUnavailableReason reason;
  };
  const std::vector<Case> cases = {
      {"capture unknown-method\n", ScreenshotUnavailableReason::incompatibleHelper},
      {"capture other-req\n", ScreenshotUnavailableReason::helperFailure},
      {"capture text not json\n", ScreenshotUnavailableReason::helperFailure},
      {"capture none\n", ScreenshotUnavailableReason::helperUnresponsive},
  };
  for (const Case& c : cases) {
    FakeHelperApp app(c.script);
    KdeWaylandHelperAppDbusClientOptions options;
    options.busName = app.busName();
    options.captureTimeout = std::chrono::seconds(1);
    ScreenshotResult result = runTask(KdeWaylandHelperAppDbusClient(options).captureActiveWindow("key-1", "w"));
    EXPECT_EQ(result.unavailableReason, c.reason) << c.script;
  }
}

TEST(KdeHelperAppDbusClient, RefusedKeysAndIdsRunNothing) {
  FakeHelperApp app;
  KdeWaylandHelperAppDbusClient client = clientFor(app);
  EXPECT_EQ(runTask(client.captureActiveWindow("/abs", "w")).unavailableReason,
            ScreenshotUnavailableReason::captureDenied);
  EXPECT_FALSE(runTask(client.acknowledgeEvent(std::string(257, 'd'))));
  EXPECT_FALSE(runTask(client.acknowledgeEvent("")));
  EXPECT_TRUE(runTask(client.acknowledgeEvent(std::string(256, 'd'))));
  EXPECT_TRUE(runTask(client.acknowledgeEvent("with blank")));
  EXPECT_EQ(callsOf(app, "CaptureActiveWindow").size(), 0u);
  EXPECT_EQ(callsOf(app, "AcknowledgeEvent"),
            (std::vector<std::string>{"AcknowledgeEvent\t" + std::string(256, 'd'), "AcknowledgeEvent\twith blank"}));
}

TEST(KdeHelperAppDbusClient, AnAcknowledgementNotAcceptedIsFalse) {
  FakeHelperApp app("ack refused\n");
  EXPECT_FALSE(runTask(clientFor(app).acknowledgeEvent("d-1")));
  EXPECT_EQ(callsOf(app, "AcknowledgeEvent").size(), 1u);
}

// Sets PATH for one test and puts it back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(KdeHelperAppDbusClient, GdbusMissingFailsEveryCallAndTheMonitor) {
  FakeHelperApp app;
  qv::test::TempDir dir;
  // A gdbus in a relative PATH entry names the working directory: never run.
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::copy_file("/usr/bin/gdbus", dir.file("bin/gdbus"));
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ScopedPath path("bin");
  auto client = std::make_shared<KdeWaylandHelperAppDbusClient>(clientFor(app));
  KdeWaylandHelperAppHandshake handshake = runTask(client->hello());
  EXPECT_FALSE(runTask(client->acknowledgeEvent("d-1")));
  EXPECT_EQ(runTask(client->captureActiveWindow("k", "w")).unavailableReason,
            ScreenshotUnavailableReason::helperUnresponsive);

  KdeWaylandHelperAppDbusEventSource source(client);
  std::vector<Item> items;
  Subscription listening = source.listenEvents([&](const Item& item) { items.push_back(item); });
  runTask(source.monitorSettled());
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(handshake.error);
  EXPECT_TRUE(handshake.error->starts_with("gdbus call failed: ")) << *handshake.error;
  EXPECT_TRUE(app.calls().empty());
  ASSERT_EQ(items.size(), 2u);
  try {
    std::rethrow_exception(items[0].error);
  } catch (const KdeWaylandHelperAppDbusEventStreamException& e) {
    EXPECT_TRUE(e.message().starts_with("could not start gdbus monitor: ")) << e.message();
  }
  EXPECT_TRUE(items[1].done);
}

std::string streamFailure(const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (!item.error) continue;
    try {
      std::rethrow_exception(item.error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  return "";
}

TEST(KdeHelperAppDbusEventSource, ReplaysTheLifecycleStateThenDeliversSignals) {
  FakeHelperApp app(std::string(kHelloWithLifecycle) +
                    R"(event-after-hello 1 {"kind":"windowActivated","observedAt":"2026-12-17T08:00:05Z",)"
                    R"("window":{"resourceClass":"org.kde.kate","pid":7,"caption":"notes"}})"
                    "\n"
                    "event-after-hello 1 not a kwin event\n");
  auto client = std::make_shared<KdeWaylandHelperAppDbusClient>(clientFor(app));
  KdeWaylandHelperAppDbusEventSource source(client);
  std::vector<Item> items;
  Subscription listening = source.listenEvents([&](const Item& item) { items.push_back(item); });
  runTask(source.monitorSettled());
  runTask([&]() -> Task<void> {
    for (int i = 0; i < 2000 && items.size() < 2; ++i) co_await sleepFor(std::chrono::milliseconds(10));
  }());
  ASSERT_EQ(items.size(), 2u) << streamFailure(items);
  ASSERT_TRUE(items[0].event);
  EXPECT_EQ(items[0].event->kind, KdeWaylandSourceEventKind::screenUnlocked);
  ASSERT_TRUE(items[1].event);
  EXPECT_EQ(items[1].event->kind, KdeWaylandSourceEventKind::focusChanged);
  EXPECT_EQ(items[1].event->caption, "notes");
  listening.cancel();
}

TEST(KdeHelperAppDbusEventSource, AnIncompatibleHelloFailsTheStream) {
  FakeHelperApp app("hello {\"protocolVersion\":3}\n");
  auto client = std::make_shared<KdeWaylandHelperAppDbusClient>(clientFor(app));
  KdeWaylandHelperAppDbusEventSource source(client);
  std::vector<Item> items;
  Subscription listening = source.listenEvents([&](const Item& item) { items.push_back(item); });
  runTask([&]() -> Task<void> {
    for (int i = 0; i < 2000 && items.size() < 2; ++i) co_await sleepFor(std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(streamFailure(items), "KdeWaylandHelperAppDbusEventStreamException: helper protocol 3 is incompatible");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[1].done);
}

TEST(KdeHelperAppDbusEventSource, ASilentMonitorFailsTheStream) {
  FakeHelperApp app;
  auto client = std::make_shared<KdeWaylandHelperAppDbusClient>(clientFor(app));
  // A monitor that prints nothing: gdbus itself always prints at once.
  auto silent = [](const std::vector<std::string>&) { return ChildProcess::start(ProcessSpec{"/bin/sleep", "30"}); };
  KdeWaylandHelperAppDbusEventSource source(client, silent, SystemClock::instance(), std::chrono::milliseconds(300));
  std::vector<Item> items;
  Subscription listening = source.listenEvents([&](const Item& item) { items.push_back(item); });
  runTask(source.monitorSettled());
  EXPECT_EQ(streamFailure(items),
            "KdeWaylandHelperAppDbusEventStreamException: gdbus monitor did not install signal match in time");
  EXPECT_TRUE(callsOf(app, "Hello").empty());
}

}  // namespace
}  // namespace qv::tracking
