// A scripted day through the capture writer on virtual time, as a capture
// host sends it: focus changes, and re-observations of the window in front
// while the person is there. Long work in one window is one suggestion with
// exact times; without input the span still ends at idle.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane_autotracking/reobservation_test_support.h"
#include "testing/fakes/scripted_capture_source.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_runtime/app_only_capture_runtime_host.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_runtime/foreground_reobservation.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using tracking::CollectorEventEnvelope;
using tracking::CollectorEventType;
using Preset = QuillvaneAutotrackingReviewPresetId;

constexpr Instant kMorning = Instant::fromSeconds(1'767'258'000);  // 2026-01-01T09:00:00Z

Instant clock(int hour, int minute) { return kMorning + std::chrono::hours(hour - 9) + std::chrono::minutes(minute); }

// What a capture host sends: its own sequence, and `active` for the window
// in front whenever the re-observation asks for it.
class ScriptedDesktop {
 public:
  ScriptedDesktop(qv::test::ScriptedCaptureSource& source, Duration interval)
      : source_(source), reobservation_(interval, [this] {
          if (!in_front_) return;
          CollectorEventEnvelope again = *in_front_;
          again.eventId = "active-" + std::to_string(sequence_);
          again.eventType = CollectorEventType::active;
          again.observedAt = Scheduler::current().now();
          send(again);
        }) {}

  void focus(const std::string& app, const std::string& title) {
    CollectorEventEnvelope envelope =
        test::scriptedFocus("focus-" + std::to_string(sequence_), Scheduler::current().now(), 0, app, title);
    in_front_ = envelope;
    send(envelope);
  }
  void lifecycle(CollectorEventType type) {
    CollectorEventEnvelope envelope =
        test::scriptedLifecycle("lifecycle-" + std::to_string(sequence_), Scheduler::current().now(), 0, type);
    envelope.payload.isIdle = type == CollectorEventType::idleStarted;
    send(envelope);
  }
  int reobservations() const { return reobservations_; }
  void stop() { reobservation_.stop(); }

 private:
  void send(CollectorEventEnvelope envelope) {
    envelope.collectorSequence = sequence_++;
    if (envelope.eventType == CollectorEventType::active) ++reobservations_;
    reobservation_.noteSent(envelope);
    source_.emit(envelope);
  }

  qv::test::ScriptedCaptureSource& source_;
  std::int64_t sequence_ = 1;
  int reobservations_ = 0;
  std::optional<CollectorEventEnvelope> in_front_;
  tracking::ForegroundReobservation reobservation_;
};

class ScriptedDay : public ::testing::Test {
 protected:
  std::shared_ptr<tracking::AppOnlyCaptureRuntimeHost> makeWriter() {
    tracking::AppOnlyCaptureRuntimeHostOptions options;
    options.captureEnabled = [] { return true; };
    options.metadata.identity.collectorKey = "linux.x11";
    options.metadata.capabilities.supportsFocusTracking = true;
    options.metadata.capabilities.supportsWindowTitleTracking = true;
    options.ownerId = "quillvane-autotracking-scripted-day";
    options.eventSourceFactory = source.factory();
    const std::filesystem::path root = storage;
    options.policySnapshotFactory = [root](Instant generatedAt, Instant expiresAt) {
      return qv::test::scriptedCapturePolicy(root, generatedAt, expiresAt);
    };
    options.policySnapshotFile = root / "capture-policy.json";
    options.sourceEndedStopReason = [] { return std::string("sourceEnded"); };
    options.storageDirectory = root;
    options.screenshotRoot = (root / "screenshots").string();
    options.clock = &scheduler.clock();
    return tracking::AppOnlyCaptureRuntimeHost::create(std::move(options));
  }

  VirtualScheduler scheduler{kMorning - 1s};
  ScopedScheduler use{scheduler};
  qv::test::TempDir temp;
  std::filesystem::path storage = temp.path() / "autotracking";
  qv::test::ScriptedCaptureSource source;
};

TEST_F(ScriptedDay, LongFocusSpansAreOneSuggestionEachAndIdleStillEndsOne) {
  const QuillvaneAutotrackingTuning tuning = reobservation_test::tuningWith(Preset::precise, 1800s, 600s);
  ScriptedDesktop desktop(source, tracking::ForegroundReobservation::intervalForTrackerGap(600s));
  auto writer = makeWriter();
  runTaskVirtual(scheduler, [&]() -> Task<void> {
    co_await writer->start();
    co_await sleepUntil(clock(9, 0));
    desktop.focus("editor", "Long focus draft");
    co_await sleepUntil(clock(9, 50));
    desktop.focus("terminal", "build log");
    co_await sleepUntil(clock(11, 0));
    desktop.focus("mail", "Inbox");
    co_await sleepUntil(clock(11, 10));
    // No input from here: the idle start comes once the threshold passed.
    desktop.focus("writer", "notes.odt");
    co_await sleepUntil(clock(11, 40));
    desktop.lifecycle(CollectorEventType::idleStarted);
    co_await sleepUntil(clock(12, 0));
    desktop.lifecycle(CollectorEventType::idleEnded);
    desktop.focus("browser", "Docs");
    co_await sleepUntil(clock(12, 30));
    desktop.stop();
    co_await writer->stop();
    co_await writer->dispose();
  }());
  // One re-observation every five minutes in a window, none while idle.
  EXPECT_EQ(desktop.reobservations(), 9 + 13 + 1 + 5 + 5);

  const std::vector<tracking::FinalTimeEntryDraft> drafts =
      reobservation_test::suggestedDrafts(storage, tuning, clock(8, 0), clock(13, 0), clock(12, 30));
  struct Expected {
    Instant start;
    Instant end;
    std::string description;
  };
  const std::vector<Expected> expected = {
      {clock(9, 0), clock(9, 50), "Review work in editor (app)"},
      {clock(9, 50), clock(11, 0), "Review work in terminal (app)"},
      {clock(11, 0), clock(11, 10), "Review work in mail (app)"},
      {clock(11, 10), clock(11, 40), "Review work in writer (app)"},
      {clock(12, 0), clock(12, 30), "Review work in browser (app)"},
  };
  ASSERT_EQ(drafts.size(), expected.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(expected[i].description);
    EXPECT_EQ(drafts[i].startAt, expected[i].start);
    EXPECT_EQ(drafts[i].endAt, expected[i].end);
    EXPECT_EQ(drafts[i].description, expected[i].description);
    EXPECT_FALSE(drafts[i].anomalyFlags.contains("low_confidence"));
  }
}

}  // namespace
}  // namespace qv::autotracking
