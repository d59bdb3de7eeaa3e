#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/async/run.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/autotracking/autotracking_runtime.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane_autotracking/review_journal.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::autotracking {
namespace {

Instant utc(const char* text) { return parseIso8601(text, TimeZone::utc()); }

// The runtime's review reads reach the facade over the profile's real stores.
TEST(PluginAutotrackingRuntimeReviewTest, ReviewReadsGoToTheFacade) {
  qv::test::TempDir temp;
  ReviewStorageFiles files = ReviewStorageFiles::under(temp.path());
  std::ifstream input(qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json");
  std::stringstream journal;
  journal << input.rdbuf();
  importReviewJournal(readReviewJournal(journal.str()), files);

  QuillvaneAutotrackingAppOnlyConfiguration configuration =
      standin::reviewConfiguration(temp.path(), files, utc("2026-01-01T13:00:00Z"));
  tracking::ScreenshotReference frame = standin::capturedFrame("e01", 1, utc("2026-01-01T09:00:00Z"), "linux.x11", 320, 200);
  std::filesystem::create_directories(configuration.screenshotDirectory);
  {
    tracking::ScreenshotSideCacheStore cache = tracking::ScreenshotSideCacheStore::file(
        configuration.screenshotIndexFile, tracking::FileScreenshotCacheBackend(configuration.screenshotDirectory));
    cache.put(frame, "picture", std::nullopt);
    cache.close();
  }

  standin::StandInHostFactory hosts;
  auto facade = QuillvaneAutotracking::withHostFactory(configuration, hosts.factory());
  PluginAutotrackingRuntime runtime(facade);
  AutotrackingRuntime& reads = runtime;
  const Instant from = utc("2026-01-01T00:00:00Z");
  const Instant to = utc("2026-01-02T00:00:00Z");
  const Instant asOf = utc("2026-01-01T13:00:00Z");

  QuillvaneAutotrackingReviewSnapshot review = runTask(reads.materializeReview(asOf, {}, from, to));
  ASSERT_FALSE(review.sessions.empty());
  std::string reference = facade->opaqueFrameReference(frame.cacheKey);
  bool offered = false;
  for (const auto& draft : review.reviewDrafts) {
    for (const auto& constituent : draft.constituents) offered |= constituent.representativeFrameReferenceId == reference;
  }
  EXPECT_TRUE(offered);

  QuillvaneAutotrackingSummarySnapshot summary = runTask(reads.materializeSummary(asOf, {}, from, to));
  EXPECT_EQ(summary.suggestions.size(), review.reviewDrafts.size());

  auto boundaries = runTask(reads.queryReviewBoundariesForSessions({review.sessions[0].sessionId}));
  EXPECT_EQ(boundaries, runTask(facade->queryReviewBoundariesForSessions({review.sessions[0].sessionId})));

  QuillvaneAutotrackingRepresentativeFrame found = runTask(reads.queryRepresentativeFrame(reference));
  EXPECT_EQ(found.status, QuillvaneAutotrackingRepresentativeFrameStatus::available);
  EXPECT_EQ(found.bytes, "picture");
  EXPECT_EQ(found.width, 320);
  runTask(runtime.dispose());
}

}  // namespace
}  // namespace qv::autotracking
