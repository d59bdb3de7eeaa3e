// A scripted morning in a temporary profile for the timeline's curation
// tests: the real engine materializes the day and records the curations,
// the profile runtime coordinator saves the curation rules, and screenshot
// frames are stored by the screenshot cache's writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane_autotracking/review_journal.h"
#include "sql/sqlite/sqlite_error.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::curation_test {

using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingReviewConstituent;

// Yesterday, so that the screenshot cache keeps the morning's frames.
inline Instant dayStart() {
  const std::int64_t day = 86'400'000'000;
  const std::int64_t now = SystemClock::instance().now().micros();
  return Instant::fromMicros((now / day - 1) * day);
}
inline Instant at(int hour, int minute = 0, int second = 0) {
  return dayStart() + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

struct Focus {
  int hour;
  int minute;
  int second;
  const char* appId;
  const char* app;
  const char* title;
};

// 09:00 the editor, a 45 s chat at 09:20, the editor again, 25 minutes in
// the terminal from 09:40, then the editor on another file from 10:05 on
// (seen every 20 minutes) until 13:00. Each window is a work object of its
// own, so the terminal's time can go to either file.
constexpr Focus kMorning[] = {
    {9, 0, 0, "org.kde.kate", "Kate", "report.md \u2014 Kate"},
    {9, 20, 0, "org.signal.Signal", "Signal", "Signal"},
    {9, 20, 45, "org.kde.kate", "Kate", "report.md \u2014 Kate"},
    {9, 40, 0, "org.kde.konsole", "Konsole", "make test \u2014 Konsole"},
    {10, 5, 0, "org.kde.kate", "Kate", "notes.md \u2014 Kate"},
    {10, 25, 0, "org.kde.kate", "Kate", "notes.md \u2014 Kate"},
    {10, 45, 0, "org.kde.kate", "Kate", "notes.md \u2014 Kate"},
    {11, 5, 0, "org.kde.kate", "Kate", "notes.md \u2014 Kate"},
    {11, 25, 0, "org.kde.kate", "Kate", "notes.md \u2014 Kate"},
};

inline std::string morningJournal() {
  nlohmann::ordered_json journal;
  journal["asOf"] = formatIso8601Utc(at(13));
  journal["events"] = nlohmann::ordered_json::array();
  int sequence = 0;
  for (const Focus& focus : kMorning) {
    ++sequence;
    journal["events"].push_back({{"eventId", "m" + std::to_string(sequence)},
                                 {"collectorKey", "linux.x11"},
                                 {"collectorSequence", sequence},
                                 {"bootSessionId", "boot-1"},
                                 {"observedAt", formatIso8601Utc(at(focus.hour, focus.minute, focus.second))},
                                 {"eventType", "focusChanged"},
                                 {"subjectAppId", focus.appId},
                                 {"subjectAppNameRaw", focus.app},
                                 {"subjectWindowTitleRaw", focus.title},
                                 {"normalizedSubjectFingerprint", std::string("window:") + focus.title}});
  }
  journal["corrections"] = nlohmann::ordered_json::array();
  journal["curations"] = nlohmann::ordered_json::array();
  return journal.dump();
}

class TimelineCurationWorld : public timeline_test::TimelineWorld {
 protected:
  void SetUp() override {
    clock_.set(at(13));
    const autotracking::AutotrackingProfileStorage storage = engine_.storage("p1");
    std::filesystem::create_directories(storage.screenshots());
    autotracking::importReviewJournal(autotracking::readReviewJournal(morningJournal()),
                                      autotracking::ReviewStorageFiles::under(storage.root()));
    putFrame("m4", 4, at(9, 40));
    putFrame("m5", 5, at(10, 5));
    runTask(engine_.coordinator->switchProfile("p1", engine_.profileDir("p1")));
    replaceActivityCurationRule_ = [this](autotracking::AutotrackingActivityCurationRuleChange change) -> Task<void> {
      ruleChanges_.push_back(change.rule ? "create " + change.rule->id : "delete " + change.deleteRuleId.value_or(""));
      const Instant asOf = clock_.now();
      const autotracking::AutotrackingDayWindow window = controller_->window();
      change.windowStart = window.start();
      co_await engine_.coordinator->replaceActivityCurationRule(asOf, {}, std::move(change));
    };
    queryRepresentativeFrame_ = [this](std::string id) -> Task<AutotrackingRepresentativeFrame> {
      frameQueries_.push_back(id);
      Task<AutotrackingRepresentativeFrame> reading = engine_.coordinator->queryRepresentativeFrame(id, true);
      AutotrackingRepresentativeFrame frame = co_await std::move(reading);
      if (duringFrameQuery_) std::exchange(duringFrameQuery_, nullptr)();
      co_return frame;
    };
    engineSource_ = std::make_shared<autotracking::CoordinatorAutotrackingReviewSource>(engine_.coordinator);
    open(engineSource_, "p1", engine_.profileDir("p1"));
    ASSERT_TRUE(load());
  }

  void putFrame(const std::string& eventId, std::int64_t sequence, Instant observed) {
    const autotracking::AutotrackingProfileStorage storage = engine_.storage("p1");
    tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
        storage.screenshotIndex(), tracking::FileScreenshotCacheBackend(storage.screenshots()));
    cache.put(autotracking::standin::capturedFrame(eventId, sequence, observed), "\xFF\xD8jpeg\xFF\xD9", std::nullopt);
    cache.close();
  }

  // The work the engine counts the terminal's 09:40 time as, from the
  // projection the review last persisted. The engine rewrites that file on
  // its pool while the timeline reloads, and a store opens without waiting
  // for another connection: a busy file is read again once the loop turned.
  std::string workOfTheTerminalTime() {
    std::string work = "none";
    const bool read = qv::testing::runUntil([&] {
      try {
        tracking::ProjectionStore projection = tracking::ProjectionStore::file(engine_.storage("p1").projection());
        work = "none";
        for (const tracking::RawActivitySpan& span : projection.replaySpans()) {
          if (span.startAt == at(9, 40)) work = span.normalizedSubjectFingerprint.value_or("-");
        }
        projection.close();
        return true;
      } catch (const sqlite::SqliteError&) {
        return false;
      }
    });
    EXPECT_TRUE(read) << "the projection stayed busy";
    return work;
  }

  // The visible suggestion holding an activity of that title and start.
  std::pair<ProductionTimelineSpan, AutotrackingReviewConstituent> activity(const std::string& title, Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (!span.isSuggestion()) continue;
      for (const AutotrackingReviewConstituent& c : span.constituents) {
        if (c.displayTitle == title && c.startAt == start) return {span, c};
      }
    }
    ADD_FAILURE() << "no activity " << title << " at " << formatIso8601Utc(start);
    return {};
  }

  autotracking::test::EngineCoordinatorFixture engine_;
  std::shared_ptr<autotracking::CoordinatorAutotrackingReviewSource> engineSource_;
  std::vector<std::string> ruleChanges_;
  std::vector<std::string> frameQueries_;
  // Runs once as the next frame query ends.
  std::function<void()> duringFrameQuery_;
};

}  // namespace qv::curation_test
