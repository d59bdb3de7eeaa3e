// Test support for the facade's review edits: the review fixture (or a
// journal a test changes) imported into a profile directory, the facade over
// it with its clock at the fixture's asOf, and reads of what the stores hold.
//
// The fixture's day, as the balanced preset reviews it: drafts 09:00-10:00
// (Kate, Firefox, Kate, Konsole; ended by the manual split "k-split" at
// e06), 10:00-10:20, 10:30-10:50 (after the break curation of Signal at
// 10:20) and the open 11:00-13:00 (after the excluded Slack time; Firefox
// at 11:40 carries the merge "k-merge" at e13).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_journal.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/review_activity_curation_store.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::autotracking::edit_test {

inline Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

inline std::string fixtureJournal() {
  std::ifstream input(qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json",
                      std::ios::binary);
  std::stringstream bytes;
  bytes << input.rdbuf();
  return bytes.str();
}

// The message of the exception `action` throws, "<nothing thrown>" when it
// returns.
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const tracking::ArgumentError& error) {
    return error.message();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

// One profile directory with the journal imported and a facade over it.
class ReviewProfile {
 public:
  explicit ReviewProfile(const std::string& journal = fixtureJournal()) {
    files = ReviewStorageFiles::under(temp.path());
    importReviewJournal(readReviewJournal(journal), files);
    configuration = standin::reviewConfiguration(temp.path(), files, utc("2026-01-01T13:00:00Z"));
    std::filesystem::create_directories(configuration.screenshotDirectory);
  }

  std::shared_ptr<QuillvaneAutotracking> facade() {
    if (!facade_) facade_ = QuillvaneAutotracking::withHostFactory(configuration, hosts.factory());
    return facade_;
  }

  QuillvaneAutotrackingReviewSnapshot review() { return runTask(facade()->materializeReview(asOf, {}, from, to)); }
  QuillvaneAutotrackingReviewSnapshot stored() { return runTask(facade()->queryReview()); }

  // "start-end" of each draft, times as HH:MM.
  static std::vector<std::string> shapeOf(const QuillvaneAutotrackingReviewSnapshot& snapshot) {
    std::vector<std::string> shape;
    for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) {
      shape.push_back(formatIso8601Utc(draft.startAt).substr(11, 5) + "-" + formatIso8601Utc(draft.endAt).substr(11, 5));
    }
    std::sort(shape.begin(), shape.end());
    return shape;
  }

  // The draft that starts at `start` (HH:MM).
  static const tracking::FinalTimeEntryDraft& draftAt(const QuillvaneAutotrackingReviewSnapshot& snapshot,
                                                      const std::string& start) {
    for (const tracking::FinalTimeEntryDraft& draft : snapshot.drafts) {
      if (formatIso8601Utc(draft.startAt).substr(11, 5) == start) return draft;
    }
    throw std::runtime_error("no draft starts at " + start);
  }

  // A captured frame of the event, so the review offers it as evidence.
  void putFrame(const std::string& eventId, std::int64_t sequence, const char* observed) {
    tracking::ScreenshotReference reference = standin::capturedFrame(eventId, sequence, utc(observed));
    tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
        configuration.screenshotIndexFile, tracking::FileScreenshotCacheBackend(configuration.screenshotDirectory));
    cache.put(reference, "frame-" + eventId, std::nullopt);
    cache.close();
  }

  std::vector<tracking::CorrectionRecord> corrections() {
    auto store = tracking::CorrectionStore::file(files.corrections);
    std::vector<tracking::CorrectionRecord> records = store->replayCorrections();
    store->close();
    return records;
  }
  std::vector<tracking::ReviewActivityCurationRecord> activeCurations() {
    auto store = tracking::ReviewActivityCurationStore::file(files.corrections);
    std::vector<tracking::ReviewActivityCurationRecord> records = store->activeRecords();
    store->close();
    return records;
  }

  qv::test::TempDir temp;
  ReviewStorageFiles files;
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  standin::StandInHostFactory hosts;
  Instant from = utc("2026-01-01T00:00:00Z");
  Instant to = utc("2026-01-02T00:00:00Z");
  Instant asOf = utc("2026-01-01T13:00:00Z");

 private:
  std::shared_ptr<QuillvaneAutotracking> facade_;
};

// "<id>:<type>:<events>" of each correction, events joined by "+".
inline std::vector<std::string> correctionLines(const std::vector<tracking::CorrectionRecord>& records) {
  std::vector<std::string> lines;
  for (const tracking::CorrectionRecord& record : records) {
    std::string events;
    for (const std::string& id : record.target.sourceEventStartIds) events += (events.empty() ? "" : "+") + id;
    lines.push_back(record.correctionId + ":" + std::string(tracking::enumName(record.type)) + ":" + events);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace qv::autotracking::edit_test
