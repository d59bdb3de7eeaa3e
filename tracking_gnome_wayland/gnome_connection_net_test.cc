// The GNOME connection against the fake service over real loopback TCP:
// the three failure kinds, the queue between subscribers, decoding errors
// reaching the subscriber, screenshot sources and disposal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"
#include "tracking_gnome_wayland/gnome_connection.h"
#include "tracking_gnome_wayland/gnome_screenshot.h"
#include "tracking_gnome_wayland/gnome_test_support.h"

namespace qv::tracking {
namespace {

using namespace gnome_test;
using Fake = FakeHostIntegrationService;
using Connection = GnomeLoopbackHostIntegrationConnection;

struct Seen {
  std::vector<GnomeSourceEvent> events;
  std::optional<std::string> error;
  bool done = false;
};

LoopbackStreamSubscription record(Connection& connection, std::shared_ptr<Seen> seen) {
  LoopbackStreamListener<GnomeSourceEvent> listener;
  listener.onEvent = [seen](const GnomeSourceEvent& event) { seen->events.push_back(event); };
  listener.onError = [seen](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      seen->error = e.what();
    }
  };
  listener.onDone = [seen] { seen->done = true; };
  return connection.events()->listen(std::move(listener));
}

Task<void> untilDone(std::shared_ptr<Seen> seen) {
  std::function<bool()> done = [seen] { return seen->done; };
  co_await until(std::move(done));
}

class GnomeConnectionNetTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fake> start(testing::FakeHostIntegrationScript script = {}) {
    return std::make_unique<Fake>(token, std::move(script));
  }
  LinuxHostIntegrationLoopbackClient::Options optionsFor(int port) {
    LinuxHostIntegrationLoopbackClient::Options options;
    options.port = port;
    options.tokenFile = token;
    return options;
  }
  std::shared_ptr<Connection> connect(const Fake& fake) { return runTask(Connection::connect(optionsFor(fake.port()))); }
  // The kind and message of a refused connect.
  std::pair<GnomeHostIntegrationFailureKind, std::string> refusal(LinuxHostIntegrationLoopbackClient::Options options) {
    try {
      runTask(Connection::connect(std::move(options)));
    } catch (const GnomeHostIntegrationException& e) {
      return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "connected";
    return {};
  }
  void send(Fake& fake, std::int64_t sequence, const FakeJson& payload) { fake.send(Fake::event(sequence, payload)); }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
};

TEST_F(GnomeConnectionNetTest, RefusesByKind) {
  using Kind = GnomeHostIntegrationFailureKind;
  const auto missing = refusal(optionsFor(1));
  EXPECT_EQ(missing.first, Kind::missing);
  EXPECT_EQ(missing.second, "Linux host-integration credential is not installed at " + token.string());

  FakeJson oldProtocol = Fake::defaultHello();
  oldProtocol["protocolVersion"] = 3;
  FakeJson kde = Fake::defaultHello();
  kde["desktopFamily"] = "kde";
  for (const FakeJson& hello : {oldProtocol, kde}) {
    testing::FakeHostIntegrationScript script;
    script.hello = hello;
    auto fake = start(std::move(script));
    const auto refused = refusal(optionsFor(fake->port()));
    EXPECT_EQ(refused.first, Kind::incompatible) << hello.dump();
    EXPECT_EQ(refused.second, "Linux host integration did not advertise compatible GNOME Wayland");
    std::function<bool()> ended = [&fake] { return fake->connectionEnded(); };
    runTask(until(std::move(ended)));  // the client was closed
  }

  int freePort = 0;
  {
    auto gone = start();
    freePort = gone->port();
  }
  const auto activation = refusal(optionsFor(freePort));
  EXPECT_EQ(activation.first, Kind::activationFailed);
  EXPECT_EQ(activation.second.rfind("loopback connection failed: ", 0), 0u) << activation.second;
}

TEST_F(GnomeConnectionNetTest, QueuesSixtyFourEventsBetweenSubscribers) {
  auto fake = start();
  auto connection = connect(*fake);
  EXPECT_EQ(connection->hello().bootSessionId, "boot-fake-0001");
  auto first = std::make_shared<Seen>();
  {
    LoopbackStreamSubscription listening = record(*connection, first);
  }
  for (int i = 1; i <= 64; ++i) send(*fake, i, focusPayload("w-" + std::to_string(i)));
  // The queue fills from the transport; wait until all 64 are read.
  std::function<bool()> queued = [&connection] { return connection->queuedEventCount() == 64; };
  runTask(until(std::move(queued)));
  auto second = std::make_shared<Seen>();
  LoopbackStreamSubscription listening = record(*connection, second);
  ASSERT_EQ(second->events.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(second->events[i].windowId, "w-" + std::to_string(i + 1));
  EXPECT_FALSE(second->error);
  runTask(connection->dispose());
}

TEST_F(GnomeConnectionNetTest, TheSixtyFifthQueuedEventFailsTheSource) {
  auto fake = start();
  auto connection = connect(*fake);
  {
    LoopbackStreamSubscription listening = record(*connection, std::make_shared<Seen>());
  }
  for (int i = 1; i <= 65; ++i) send(*fake, i, focusPayload("w"));
  std::function<bool()> failed = [&connection] { return connection->sourceFailed(); };
  runTask(until(std::move(failed)));
  auto late = std::make_shared<Seen>();
  LoopbackStreamSubscription listening = record(*connection, late);
  EXPECT_EQ(late->error, "GNOME event buffer exceeded 64");
  EXPECT_TRUE(late->events.empty());
  runTask(connection->dispose());
}

TEST_F(GnomeConnectionNetTest, ASecondSubscriberIsRefusedAndTheFirstGoesOn) {
  auto fake = start();
  auto connection = connect(*fake);
  auto first = std::make_shared<Seen>();
  LoopbackStreamSubscription listening = record(*connection, first);
  auto second = std::make_shared<Seen>();
  LoopbackStreamSubscription refused = record(*connection, second);
  EXPECT_EQ(second->error, "GNOME event source is already subscribed");
  EXPECT_TRUE(second->done);
  send(*fake, 1, focusPayload("w-1"));
  std::function<bool()> arrived = [first] { return !first->events.empty(); };
  runTask(until(std::move(arrived)));
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(first->done);
  runTask(connection->dispose());
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(first->error);
}

TEST_F(GnomeConnectionNetTest, MalformedEventsAndTheEndFailTheSource) {
  const struct {
    const char* name;
    std::function<void(Fake&)> act;
    const char* error;
  } cases[] = {
      {"unknown kind",
       [](Fake& fake) {
         fake.send(Fake::event(1, FakeJson{{"kind", "windowOpened"}, {"observedAt", "2026-12-17T08:00:00Z"}}));
       },
       "malformed GNOME event: unsupported kind windowOpened"},
      // The transport's own reason passes through.
      {"service goes away", [](Fake& fake) { fake.closeConnection(); }, "loopback stream closed"},
  };
  for (const auto& c : cases) {
    auto fake = start();
    auto connection = connect(*fake);
    auto seen = std::make_shared<Seen>();
    LoopbackStreamSubscription listening = record(*connection, seen);
    c.act(*fake);
    runTask(untilDone(seen));
    EXPECT_EQ(seen->error.value_or("none").rfind(c.error, 0), 0u) << c.name << ": " << seen->error.value_or("none");
    // A later subscriber gets the same failure at once.
    auto later = std::make_shared<Seen>();
    LoopbackStreamSubscription again = record(*connection, later);
    EXPECT_EQ(later->error, seen->error) << c.name;
    runTask(connection->dispose());
  }
}

TEST_F(GnomeConnectionNetTest, ScreenshotSourcesAskTheServiceAndEndWithTheConnection) {
  testing::FakeHostIntegrationScript script;
  script.answer = agreeingCapture;
  auto fake = start(std::move(script));
  auto connection = connect(*fake);
  auto source = connection->openScreenshotSource();
  ASSERT_TRUE(source);
  auto driver = std::make_shared<GnomeActiveWindowScreenshotDriver>(source);
  const ScreenshotResult shot = runTask(driver->capture("2026/12/17/a.jpg", "w-7"));
  ASSERT_TRUE(shot.isCaptured()) << enumName(*shot.unavailableReason);
  EXPECT_EQ(shot.reference->width, 640);
  EXPECT_EQ(shot.reference->windowUuid, "w-7");
  EXPECT_EQ(fake->requestCount("capture"), 1u);
  EXPECT_EQ(connection->openScreenshotSourceCount(), 1u);

  // Disposal disposes the sources; a second disposal returns at once.
  runTask(connection->dispose());
  runTask(connection->dispose());
  EXPECT_TRUE(source->disposed());
  EXPECT_EQ(connection->openScreenshotSourceCount(), 0u);
  EXPECT_EQ(runTask(driver->capture("2026/12/17/b.jpg", "w-7")).unavailableReason,
            ScreenshotUnavailableReason::helperUnresponsive);
  EXPECT_FALSE(connection->openScreenshotSource());
  EXPECT_EQ(fake->requestCount("capture"), 1u);
}

TEST_F(GnomeConnectionNetTest, EachSessionsSourceLeavesTheConnectionWhenItGoes) {
  auto fake = start();
  auto connection = connect(*fake);
  for (int session = 0; session < 5; ++session) {
    auto source = connection->openScreenshotSource();
    ASSERT_TRUE(source);
    EXPECT_EQ(connection->openScreenshotSourceCount(), 1u);
    runTask(source->dispose());
    EXPECT_EQ(connection->openScreenshotSourceCount(), 0u);
  }
  // A source let go without being disposed is forgotten at the next open.
  connection->openScreenshotSource().reset();
  auto kept = connection->openScreenshotSource();
  EXPECT_EQ(connection->openScreenshotSourceCount(), 1u);
  runTask(connection->dispose());
  EXPECT_TRUE(kept->disposed());
}

TEST_F(GnomeConnectionNetTest, NoScreenshotSourceUnlessScreenshotsAreAvailable) {
  FakeJson hello = Fake::defaultHello();
  hello["capabilities"]["screenshotAvailability"] = "permissionRequired";
  testing::FakeHostIntegrationScript script;
  script.hello = hello;
  auto fake = start(std::move(script));
  auto connection = connect(*fake);
  EXPECT_FALSE(connection->openScreenshotSource());
  runTask(connection->dispose());
}

}  // namespace
}  // namespace qv::tracking
