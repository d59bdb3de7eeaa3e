// Lifecycle deliveries from the fake helper through the real capture writer
// into a journal in a temporary directory, acknowledged once journaled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include <signal.h>
#include <sys/wait.h>

#include "testing/fakes/scripted_capture_source.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "tracking_kde_wayland/buffered_event_stream.h"
#include "tracking_kde_wayland/kde_helper_test_support.h"
#include "tracking_kde_wayland/durable_lifecycle_acknowledgement.h"
#include "tracking_kde_wayland/kde_wayland_event_adapter.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;

using testing_support::readFile;
using testing_support::until;

const char* kLockDelivery =
    R"(delivery lock-1 {"kind":"screenLocked","observedAt":"2026-03-02T09:00:00Z","state":"locked",)"
    R"("lifecycleOrder":1,"bootSessionId":"boot-1","lifecycleDeliveryId":"lock-1","reason":"logind"})";

// The pieces a KDE host wires for one delegate: the helper, its buffered
// events, the adapter and the acknowledgement over the writer's progress.
class KdeDeliveryPipeline : public ::testing::Test {
 protected:
  void startHelper(const std::string& script) {
    std::ofstream(temp.file("script")) << script;
    helper = std::make_shared<KdeWaylandHelper>("quillvane_kde_helper", std::vector<std::string>{},
                                                testing_support::fakeHelperStarter(temp.file("script").string()));
    buffered = std::make_unique<BufferedEventStream<KdeWaylandSourceEvent>>(
        [this](auto listener) { return helper->listenEvents(std::move(listener)); },
        [](const KdeWaylandSourceEvent& event) { return event.deliveryId; });
    runTask(helper->start());
  }

  std::shared_ptr<AppOnlyCaptureRuntimeHost> makeWriter() {
    AppOnlyCaptureRuntimeHostOptions o;
    o.captureEnabled = [] { return true; };
    o.metadata.identity.collectorKey = "kde.kwin";
    o.ownerId = "quillvane-autotracking-kde-app-only";
    o.eventSourceFactory = [this](const NormalizationPolicy&) {
      auto source = std::make_shared<CaptureEnvelopeSource>();
      std::weak_ptr<CaptureEnvelopeSource> weak = source;
      runListening = Subscription();
      runListening = buffered->listen([this, weak](const StreamItem<KdeWaylandSourceEvent>& item) {
        auto alive = weak.lock();
        if (!alive) return;
        if (item.event && item.event->deliveryId) ++deliveriesOffered;
        if (item.event) alive->add(adapter.adapt(*item.event));
        if (item.done) alive->close();
      });
      return source;
    };
    o.policySnapshotFactory = [this](Instant generatedAt, Instant expiresAt) {
      return test::scriptedCapturePolicy(dir, generatedAt, expiresAt);
    };
    o.policySnapshotFile = dir / "capture-policy.json";
    o.sourceEndedStopReason = [] { return std::string("sourceEnded"); };
    o.storageDirectory = dir;
    o.screenshotRoot = (dir / "screenshots").string();
    o.onSessionProgress = [this](const CaptureAgentSessionProgress& progress) {
      std::shared_ptr<KdeWaylandHelper> h = helper;
      BufferedEventStream<KdeWaylandSourceEvent>* stream = buffered.get();
      if (beforeAcknowledgement) {
        acknowledgement.acknowledgeDurableLifecycle(progress, beforeAcknowledgement);
        return;
      }
      acknowledgement.acknowledgeDurableLifecycle(progress, [h, stream](std::string id) -> Task<bool> {
        bool sent = co_await h->acknowledgeDurableEvent(id);
        if (sent) stream->acknowledge(id);
        co_return sent;
      });
    };
    return AppOnlyCaptureRuntimeHost::create(std::move(o));
  }

  std::vector<std::string> deliveryRows() {
    std::vector<std::string> ids;
    for (const RawActivityEvent& row : testing_support::journalRows(dir)) {
      if (row.eventId.starts_with("kde.kwin:delivery:")) ids.push_back(row.eventId);
    }
    return ids;
  }

  void TearDown() override {
    runListening = Subscription();
    if (buffered) runTask([](BufferedEventStream<KdeWaylandSourceEvent>* b) -> Task<void> {
      b->dispose();
      co_return;
    }(buffered.get()));
    if (helper) runTask(helper->dispose());
  }

  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  std::filesystem::path acks = temp.file("acks");
  std::shared_ptr<KdeWaylandHelper> helper;
  std::unique_ptr<BufferedEventStream<KdeWaylandSourceEvent>> buffered;
  KdeWaylandEventAdapter adapter{"boot-1"};
  DurableLifecycleAcknowledgement acknowledgement;
  Subscription runListening;
  int deliveriesOffered = 0;
  // Stands in for the sender, to stop the writer before it acknowledges.
  std::function<Task<bool>(std::string)> beforeAcknowledgement;
};

TEST_F(KdeDeliveryPipeline, AcknowledgesALockOnceJournaled) {
  setenv("QUILLVANE_KDE_HELPER_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  startHelper("hello full\nack-record " + acks.string() + "\n" + kLockDelivery + "\n");
  auto writer = makeWriter();
  runTask([&]() -> Task<void> {
    co_await writer->start();
    std::function<bool()> acked = [&] { return readFile(acks) == "ACK_EVENT lock-1\n"; };
    co_await until(acked);
    co_await writer->dispose();
  }());
  std::string trace = ::testing::internal::GetCapturedStderr();
  unsetenv("QUILLVANE_KDE_HELPER_TRACE");
  EXPECT_EQ(deliveryRows(), (std::vector<std::string>{"kde.kwin:delivery:lock-1"}));
  std::size_t journaled = trace.find(R"(quillvane_kde_runtime: {"event":"lifecycle.lock_state","stage":"journalAppend"})");
  std::size_t acknowledged =
      trace.find(R"(quillvane_kde_runtime: {"event":"lifecycle.lock_state","stage":"acknowledgement"})");
  ASSERT_NE(journaled, std::string::npos) << trace;
  ASSERT_NE(acknowledged, std::string::npos) << trace;
  EXPECT_LT(journaled, acknowledged);
  EXPECT_EQ(buffered->unacknowledgedCount(), 0u);
}

TEST_F(KdeDeliveryPipeline, AClosedPipeLeavesTheDeliveryForTheNextSession) {
  unsetenv("QUILLVANE_KDE_HELPER_TRACE");
  ::testing::internal::CaptureStderr();
  startHelper(std::string("hello full\n") + kLockDelivery + "\nclose-input\nhang\n");
  auto writer = makeWriter();
  runTask([&]() -> Task<void> {
    co_await writer->start();
    std::function<bool()> journaled = [&] { return deliveryRows().size() == 1 && !acknowledgement.inFlight("lock-1"); };
    co_await until(journaled);
    co_await sleepFor(50ms);
    co_await writer->stop();
  }());
  EXPECT_EQ(buffered->unacknowledgedCount(), 1u);
  // The next capture session is offered the delivery again; the journal
  // keeps one row for it.
  auto next = makeWriter();
  runTask([&]() -> Task<void> {
    co_await next->start();
    std::function<bool()> settled = [&] { return deliveriesOffered == 2 && !acknowledgement.inFlight("lock-1"); };
    co_await until(settled);
    co_await next->dispose();
  }());
  std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trace.find("quillvane_kde_runtime:"), std::string::npos) << trace;
  EXPECT_EQ(deliveriesOffered, 2);
  EXPECT_EQ(deliveryRows(), (std::vector<std::string>{"kde.kwin:delivery:lock-1"}));
  EXPECT_EQ(buffered->unacknowledgedCount(), 1u);
  runTask(writer->dispose());
}

// The writer process of the crash case below: journals the delivery, says
// so in a file, and waits to be killed before acknowledging it.
TEST_F(KdeDeliveryPipeline, WriterKilledBeforeTheAcknowledgement) {
  const char* shared = std::getenv("QV_KDE_WRITER_CHILD_DIR");
  if (shared == nullptr) GTEST_SKIP() << "run by KilledWriterIsOfferedTheDeliveryAgain";
  std::filesystem::path base = shared;
  dir = base / "autotracking";
  acks = base / "acks";
  startHelper("hello full\nack-record " + acks.string() + "\n" + kLockDelivery + "\n");
  std::filesystem::path marker = base / "journaled";
  beforeAcknowledgement = [marker](std::string) -> Task<bool> {
    std::ofstream(marker) << "journaled\n";
    co_await sleepFor(std::chrono::hours(1));
    co_return false;
  };
  auto writer = makeWriter();
  runTask([&]() -> Task<void> {
    co_await writer->start();
    co_await sleepFor(std::chrono::hours(1));
  }());
}

TEST_F(KdeDeliveryPipeline, KilledWriterIsOfferedTheDeliveryAgain) {
  pid_t child = test::spawnSelfCase("KdeDeliveryPipeline.WriterKilledBeforeTheAcknowledgement",
                                    {"QV_KDE_WRITER_CHILD_DIR=" + temp.path().string()});
  ASSERT_GT(child, 0);
  runTask([&]() -> Task<void> {
    std::function<bool()> journaled = [&] { return std::filesystem::exists(temp.file("journaled")); };
    co_await until(journaled);
  }());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(deliveryRows(), (std::vector<std::string>{"kde.kwin:delivery:lock-1"}));
  EXPECT_EQ(readFile(acks), "");

  // Restarted: the helper resends what was never acknowledged.
  startHelper("hello full\nack-record " + acks.string() + "\n" + kLockDelivery + "\n");
  auto writer = makeWriter();
  runTask([&]() -> Task<void> {
    co_await writer->start();
    std::function<bool()> acked = [&] { return !readFile(acks).empty() && !acknowledgement.inFlight("lock-1"); };
    co_await until(acked);
    co_await writer->dispose();
  }());
  EXPECT_EQ(deliveriesOffered, 1);
  EXPECT_EQ(deliveryRows(), (std::vector<std::string>{"kde.kwin:delivery:lock-1"}));
  EXPECT_EQ(readFile(acks), "ACK_EVENT lock-1\n");

  // Acknowledged now: a third start is sent nothing.
  runTask(helper->dispose());
  deliveriesOffered = 0;
  startHelper("hello full\nack-record " + acks.string() + "\n" + kLockDelivery + "\nout Notes | org.kde.kate | kate | 77 | 2\n");
  std::vector<KdeWaylandSourceEvent> seen;
  Subscription listening = buffered->listen([&](const StreamItem<KdeWaylandSourceEvent>& item) {
    if (item.event) seen.push_back(*item.event);
  });
  runTask([&]() -> Task<void> {
    std::function<bool()> any = [&] { return !seen.empty(); };
    co_await until(any);
  }());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].deliveryId.has_value());
}

}  // namespace
}  // namespace qv::tracking
