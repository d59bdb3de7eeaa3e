// Work in one window through the GNOME and KDE stand-ins (the fake
// host-integration service over real loopback TCP, the fake KDE helper as a
// real child process), captured over the real capture writer with the
// projection's thresholds lowered (120 s of inferred foreground, 60 s of
// tracker gap): the desktop reports the window once, the host observes it
// again every 30 s, and the review suggests one stretch covering it; the
// switch to another window starts the next.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/time/iso8601.h"
#include "quillvane_autotracking/reobservation_test_support.h"
#include "testing/fakes/scripted_capture_source.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_gnome_wayland/gnome_capture_host.h"
#include "tracking_gnome_wayland/gnome_test_support.h"
#include "tracking_kde_wayland/kde_helper_test_support.h"
#include "tracking_kde_wayland/kde_wayland_capture_host.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using tracking::CollectorEventType;
using tracking::RawActivityEvent;

// Far from the host's re-observations, which come every 30 s after the first
// report: the switch lands between two of them.
constexpr auto kInOneWindow = 165s;

class StandInReobservation : public ::testing::Test {
 protected:
  StandInReobservation() {
    Json json = reobservation_test::tuningWith(QuillvaneAutotrackingReviewPresetId::precise, 120s, 60s).toJson();
    // The few seconds after the switch are work of their own.
    json["shortForegroundFlipSeconds"] = 1;
    tuning = QuillvaneAutotrackingTuning::fromJson(json);
  }

  Duration reobserveEvery() const {
    return tracking::ForegroundReobservation::intervalForTrackerGap(tuning.trackerInactiveGapThreshold());
  }
  tracking::CaptureAgentPolicySnapshot policy(Instant generatedAt, Instant expiresAt) const {
    return qv::test::scriptedCapturePolicy(storage, generatedAt, expiresAt);
  }

  // The journal's rows of one event type, in the order written.
  std::vector<RawActivityEvent> rowsOf(CollectorEventType type) const {
    std::vector<RawActivityEvent> rows;
    for (RawActivityEvent& row : tracking::testing_support::journalRows(storage)) {
      if (row.eventType == type && row.subjectAppId) rows.push_back(std::move(row));
    }
    return rows;
  }
  void waitForRows(CollectorEventType type, std::size_t count) {
    runTask([](const StandInReobservation* self, CollectorEventType type, std::size_t count) -> Task<void> {
      for (int i = 0; i < 600 && self->rowsOf(type).size() < count; ++i) co_await sleepFor(50ms);
      if (self->rowsOf(type).size() < count) throw std::runtime_error("the desktop's rows never came");
    }(this, type, count));
  }

  // Two suggestions: the first from the first report to the switch, the
  // second from the switch on.
  void expectOneStretchThenTheNext(Instant from, Instant to, const std::string& first, const std::string& second) {
    const std::vector<RawActivityEvent> focus = rowsOf(CollectorEventType::focusChanged);
    ASSERT_EQ(focus.size(), 2u);
    EXPECT_GE(rowsOf(CollectorEventType::active).size(), 5u);
    const std::vector<tracking::FinalTimeEntryDraft> drafts =
        reobservation_test::suggestedDrafts(storage, tuning, from, to, to);
    ASSERT_EQ(drafts.size(), 2u) << ::testing::PrintToString(
        tracking::testing_support::describeRows(tracking::testing_support::journalRows(storage)));
    EXPECT_EQ(drafts[0].startAt, focus[0].observedAt);
    EXPECT_EQ(drafts[0].endAt, focus[1].observedAt);
    EXPECT_GE(drafts[0].durationSeconds, 160);
    EXPECT_EQ(drafts[0].description, "Review work in " + first + " (app)");
    EXPECT_EQ(drafts[1].startAt, focus[1].observedAt);
    EXPECT_EQ(drafts[1].description, "Review work in " + second + " (app)");
  }

  QuillvaneAutotrackingTuning tuning = QuillvaneAutotrackingTuning::fromJson(Json::object());
  qv::test::TempDir temp;
  std::filesystem::path storage = temp.path() / "autotracking";
};

TEST_F(StandInReobservation, GnomeHostKeepsOneWindowAliveAndASwitchStartsTheNext) {
  using qv::testing::FakeHostIntegrationService;
  const std::filesystem::path token = temp.file("auth-token");
  qv::testing::FakeHostIntegrationScript script;
  script.hello = tracking::gnome_test::fullHello();
  script.answer = tracking::gnome_test::agreeingCapture;
  FakeHostIntegrationService fake(token, std::move(script));
  tracking::GnomeCaptureHostOptions options;
  options.client.port = fake.port();
  options.client.tokenFile = token;
  options.reobserveEvery = reobserveEvery();
  auto host = tracking::GnomeAppOnlyCaptureRuntimeHost::create(
      [] { return true; }, [this](Instant generatedAt, Instant expiresAt) { return policy(generatedAt, expiresAt); },
      storage / "capture-policy.json", storage, std::move(options));
  runTask(host->start());
  const Instant startedAt = SystemClock::instance().now();
  auto focus = [&](std::int64_t sequence, const std::string& window, const std::string& app) {
    qv::testing::FakeJson payload = tracking::gnome_test::focusPayload(window, app + " window");
    payload["observedAt"] = formatIso8601Utc(SystemClock::instance().now(), 6);
    payload["window"]["resourceClass"] = app;
    fake.send(FakeHostIntegrationService::event(sequence, payload));
  };
  focus(1, "w-1", "org.example.Editor");
  waitForRows(CollectorEventType::focusChanged, 1);
  runTask(sleepFor(kInOneWindow));
  focus(2, "w-2", "org.example.Browser");
  waitForRows(CollectorEventType::focusChanged, 2);
  runTask(sleepFor(3s));
  runTask(host->stop());
  const Instant stoppedAt = SystemClock::instance().now();
  runTask(host->dispose());
  expectOneStretchThenTheNext(startedAt - 1min, stoppedAt, "org.example.Editor", "org.example.Browser");
}

std::string kwinActivation(const std::string& internalId, const std::string& resourceClass,
                           const std::string& caption) {
  return R"(QUILLVANE_KWIN_EVENT {"kind":"windowActivated","observedAt":"@NOW@","window":{"resourceClass":")" +
         resourceClass + R"(","pid":42,"internalId":")" + internalId + R"(","caption":")" + caption + R"("}})";
}

TEST_F(StandInReobservation, KdeHostKeepsOneWindowAliveAndASwitchStartsTheNext) {
  const std::filesystem::path script = temp.file("helper-script");
  std::ofstream(script) << "hello full\n"
                        << "out " << kwinActivation("{k-1}", "org.kde.kate", "notes.txt") << "\n"
                        << "after " << kInOneWindow.count() << " " << kwinActivation("{k-2}", "org.kde.konsole", "build log")
                        << "\n";
  tracking::KdeCaptureHostOptions options;
  options.startHelper = tracking::testing_support::fakeHelperStarter(script.string());
  options.reobserveEvery = reobserveEvery();
  auto host = tracking::KdeWaylandAppOnlyCaptureRuntimeHost::create(
      [] { return true; }, [this](Instant generatedAt, Instant expiresAt) { return policy(generatedAt, expiresAt); },
      storage / "capture-policy.json", storage, std::move(options));
  const Instant startedAt = SystemClock::instance().now();
  runTask(host->start());
  waitForRows(CollectorEventType::focusChanged, 1);
  runTask(sleepFor(kInOneWindow - 10s));
  waitForRows(CollectorEventType::focusChanged, 2);
  runTask(sleepFor(3s));
  runTask(host->stop());
  const Instant stoppedAt = SystemClock::instance().now();
  runTask(host->dispose());
  expectOneStretchThenTheNext(startedAt - 1min, stoppedAt, "org.kde.kate", "org.kde.konsole");
}

}  // namespace
}  // namespace qv::autotracking
