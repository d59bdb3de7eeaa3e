#include <gtest/gtest.h>

#include <set>

#include "quillvane_autotracking/review_edit_test_support.h"

namespace qv::autotracking {
namespace {

using namespace edit_test;
using tracking::Json;

// The fixture with Kate at 10:00 until 10:05 and again from 10:40: the 35
// minutes between are a capture gap, which ends the session with a
// "tracker_gap". No break curation.
std::string gapJournal() {
  Json journal = Json::parse(fixtureJournal());
  Json curations = Json::array();
  for (const Json& curation : journal["curations"]) {
    if (curation["correctionId"] != "cur-break") curations.push_back(curation);
  }
  journal["curations"] = curations;
  for (Json& event : journal["events"]) {
    if (event["eventId"] != "e07" && event["eventId"] != "e08") continue;
    event["subjectAppId"] = "org.kde.kate";
    event["subjectAppNameRaw"] = "Kate";
    event["subjectWindowTitleRaw"] = "review.md \u2014 Kate";
    event["normalizedSubjectFingerprint"] = "app:org.kde.kate";
    event["observedAt"] = event["eventId"] == "e07" ? "2026-01-01T10:05:00.000Z" : "2026-01-01T10:40:00.000Z";
  }
  return journal.dump();
}

class SuggestionMergeTest : public ::testing::Test {
 protected:
  // The drafts starting at the given times, as the review shows them.
  std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions(ReviewProfile& profile,
                                                                std::vector<std::string> starts) {
    QuillvaneAutotrackingReviewSnapshot review = profile.review();
    std::vector<QuillvaneAutotrackingMergeSuggestion> run;
    for (const std::string& start : starts) {
      const tracking::FinalTimeEntryDraft& draft = ReviewProfile::draftAt(review, start);
      run.push_back({draft.sessionId, draft.startAt, draft.endAt});
    }
    return run;
  }
  QuillvaneAutotrackingBoundaryReceipt merge(ReviewProfile& profile,
                                             std::vector<QuillvaneAutotrackingMergeSuggestion> run,
                                             std::vector<QuillvaneAutotrackingCommittedTimeInterval> committed = {}) {
    return runTask(profile.facade()->mergeReviewSuggestions(profile.asOf, std::move(committed), "m", profile.from,
                                                            std::move(run), profile.to));
  }
};

TEST_F(SuggestionMergeTest, TouchingSuggestionsMergeAndTheReceiptTakesTheMergeBack) {
  ReviewProfile profile;
  QuillvaneAutotrackingBoundaryReceipt receipt = merge(profile, suggestions(profile, {"09:00", "10:00"}));

  // The merge took the split at e06 away.
  EXPECT_EQ(correctionLines(profile.corrections()), (std::vector<std::string>{"k-merge:merge:e13", "m:1:merge:e06"}));
  EXPECT_EQ(ReviewProfile::shapeOf(profile.stored()),
            (std::vector<std::string>{"09:00-10:20", "10:30-10:50", "11:00-13:00"}));
  const tracking::CorrectionRecord& written = *receipt.correctionReceipt().after().at("m:1");
  EXPECT_EQ(written.createdAt, profile.asOf);
  EXPECT_EQ(written.provenance, tracking::CorrectionProvenance::manual);

  runTask(profile.facade()->restoreReviewBoundaries(receipt));
  EXPECT_EQ(correctionLines(profile.corrections()), (std::vector<std::string>{"k-merge:merge:e13", "k-split:split:e06"}));
}

TEST_F(SuggestionMergeTest, GapActivityBetweenTheSuggestionsIsMergedToo) {
  ReviewProfile profile(gapJournal());
  ASSERT_EQ(ReviewProfile::shapeOf(profile.review()),
            (std::vector<std::string>{"09:00-10:00", "10:00-10:05", "10:40-10:50", "11:00-13:00"}));

  QuillvaneAutotrackingBoundaryReceipt receipt = merge(profile, suggestions(profile, {"09:00", "10:00", "10:40"}));

  const tracking::TextSet& targets = receipt.correctionReceipt().after().at("m:2")->target.sourceEventStartIds;
  EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()), (std::set<std::string>{"e07", "e08"}));
  EXPECT_EQ(correctionLines(profile.corrections()),
            (std::vector<std::string>{"k-merge:merge:e13", "m:1:merge:e06", "m:2:merge:e07+e08"}));
  EXPECT_EQ(ReviewProfile::shapeOf(profile.stored()), (std::vector<std::string>{"09:00-10:50", "11:00-13:00"}));
}

TEST_F(SuggestionMergeTest, AMergeThatDoesNotHoldIsTakenBackAndTheStoredReviewShowsTheSuggestionsAsTheyWere) {
  ReviewProfile profile;
  const std::vector<std::string> before = ReviewProfile::shapeOf(profile.review());
  // The first two would join; the break before the third keeps it apart
  // whatever the corrections say.
  std::string error = errorOf([&] { merge(profile, suggestions(profile, {"09:00", "10:00", "10:30"})); });

  EXPECT_EQ(error, "The selected suggestions could not be merged.");
  EXPECT_EQ(correctionLines(profile.corrections()), (std::vector<std::string>{"k-merge:merge:e13", "k-split:split:e06"}));
  EXPECT_EQ(ReviewProfile::shapeOf(profile.stored()), before);
}

TEST_F(SuggestionMergeTest, ARunThatIsNotOneOfPendingSuggestionsIsRefusedAndWritesNothing) {
  ReviewProfile profile;
  QuillvaneAutotrackingReviewSnapshot review = profile.review();
  auto suggestion = [&](const char* start) {
    const tracking::FinalTimeEntryDraft& draft = ReviewProfile::draftAt(review, start);
    return QuillvaneAutotrackingMergeSuggestion{draft.sessionId, draft.startAt, draft.endAt};
  };
  QuillvaneAutotrackingMergeSuggestion first = suggestion("09:00");
  QuillvaneAutotrackingMergeSuggestion second = suggestion("10:00");
  QuillvaneAutotrackingMergeSuggestion overlapping = second;
  overlapping.startAt = utc("2026-01-01T09:50:00Z");
  QuillvaneAutotrackingMergeSuggestion moved = second;
  moved.endAt = utc("2026-01-01T10:15:00Z");
  struct Case {
    const char* name;
    std::vector<QuillvaneAutotrackingMergeSuggestion> run;
    std::vector<QuillvaneAutotrackingCommittedTimeInterval> committed;
    const char* error;
  };
  const Case cases[] = {
      {"one suggestion", {first}, {}, "Select at least two suggestions."},
      {"overlapping", {first, overlapping}, {}, "Select a chronological, non-overlapping suggestion run."},
      {"out of order", {second, first}, {}, "Select a chronological, non-overlapping suggestion run."},
      {"no longer shown so", {first, moved}, {}, "The suggestion is stale. Refresh and try again."},
      {"an open session", {suggestion("10:30"), suggestion("11:00")}, {}, "The suggestion is stale. Refresh and try again."},
      // Its time, taken out up to asOf, changes the second suggestion first.
      {"a running Epoch inside", {first, second}, {{"epoch-1", utc("2026-01-01T10:10:00Z"), std::nullopt}},
       "The suggestion is stale. Refresh and try again."},
  };
  for (const Case& c : cases) {
    std::string error = errorOf([&] { merge(profile, c.run, c.committed); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(correctionLines(profile.corrections()),
              (std::vector<std::string>{"k-merge:merge:e13", "k-split:split:e06"}))
        << c.name;
  }
}

TEST_F(SuggestionMergeTest, OverlappingSuggestionsAreRefusedBeforeAnythingIsRead) {
  ReviewProfile profile;
  standin::RecordedDiagnostics diagnostics;
  profile.configuration.diagnosticSink = diagnostics.sink();
  QuillvaneAutotrackingMergeSuggestion first{"a", utc("2026-01-01T09:00:00Z"), utc("2026-01-01T10:00:00Z")};
  QuillvaneAutotrackingMergeSuggestion second{"b", utc("2026-01-01T09:59:00Z"), utc("2026-01-01T10:20:00Z")};
  std::filesystem::remove(profile.files.rawEventJournal);

  EXPECT_EQ(errorOf([&] { merge(profile, {first, second}); }), "Select a chronological, non-overlapping suggestion run.");
  EXPECT_TRUE(diagnostics.named("materialization.completed").empty());
  EXPECT_FALSE(std::filesystem::exists(profile.files.rawEventJournal));
}

TEST_F(SuggestionMergeTest, CommittedTimeOrAnotherSuggestionInTheRunRefusesIt) {
  ReviewProfile profile(gapJournal());
  std::vector<QuillvaneAutotrackingMergeSuggestion> run = suggestions(profile, {"10:00", "10:40"});
  // An Epoch in the capture gap leaves both suggestions as they are.
  EXPECT_EQ(errorOf([&] {
              merge(profile, run, {{"epoch-1", utc("2026-01-01T10:10:00Z"), utc("2026-01-01T10:30:00Z")}});
            }),
            "The selected suggestion run changed. Refresh and try again.");
  std::vector<QuillvaneAutotrackingMergeSuggestion> around = suggestions(profile, {"09:00", "10:40"});
  EXPECT_EQ(errorOf([&] { merge(profile, around); }), "The selected suggestion run changed. Refresh and try again.");
  EXPECT_EQ(correctionLines(profile.corrections()), (std::vector<std::string>{"k-merge:merge:e13", "k-split:split:e06"}));
}

// --- Evidence detachment

class EvidenceDetachmentTest : public ::testing::Test {
 protected:
  EvidenceDetachmentTest() {
    profile.putFrame("e01", 1, "2026-01-01T09:00:00Z");
    QuillvaneAutotrackingReviewSnapshot review = profile.review();
    for (const QuillvaneAutotrackingReviewDraft& draft : review.reviewDrafts) {
      for (const QuillvaneAutotrackingReviewConstituent& constituent : draft.constituents) {
        if (constituent.representativeFrameEvidenceId) {
          evidence = *constituent.representativeFrameEvidenceId;
          session = draft.draft.sessionId;
        }
      }
    }
    other = ReviewProfile::draftAt(review, "10:00").sessionId;
  }

  bool shown() {
    for (const QuillvaneAutotrackingReviewDraft& draft : profile.stored().reviewDrafts) {
      for (const QuillvaneAutotrackingReviewConstituent& constituent : draft.constituents) {
        if (constituent.representativeFrameEvidenceId == evidence) return true;
      }
    }
    return false;
  }
  std::string detach(const std::string& from) {
    return errorOf([&] { runTask(profile.facade()->detachReviewEvidence(evidence, from)); });
  }
  std::string restore(const std::string& to) {
    return errorOf([&] { runTask(profile.facade()->restoreReviewEvidence(evidence, to)); });
  }

  ReviewProfile profile;
  std::string evidence;
  std::string session;
  std::string other;
};

TEST_F(EvidenceDetachmentTest, EvidenceIsDetachedFromItsOwnSessionOnlyAndGivenBack) {
  ASSERT_FALSE(evidence.empty());
  ASSERT_TRUE(shown());
  EXPECT_EQ(restore(session), "<nothing thrown>");  // not detached: nothing to do
  EXPECT_EQ(detach(other), "Review evidence not found. Refresh and try again.");

  EXPECT_EQ(detach(session), "<nothing thrown>");
  EXPECT_FALSE(shown());
  EXPECT_EQ(detach(session), "<nothing thrown>");
  EXPECT_EQ(detach(other), "Review evidence does not belong to this session.");
  EXPECT_EQ(restore(other), "Review evidence does not belong to this session.");
  EXPECT_FALSE(shown());

  EXPECT_EQ(restore(session), "<nothing thrown>");
  EXPECT_TRUE(shown());
  EXPECT_EQ(errorOf([&] { runTask(profile.facade()->detachReviewEvidence("no-such-evidence", session)); }),
            "Review evidence not found. Refresh and try again.");
}

}  // namespace
}  // namespace qv::autotracking
