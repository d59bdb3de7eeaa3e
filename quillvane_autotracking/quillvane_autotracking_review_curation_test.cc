#include <gtest/gtest.h>

#include <map>

#include "quillvane_autotracking/quillvane_autotracking_review_snapshot_builder.h"
#include "quillvane_autotracking/review_edit_test_support.h"
#include "quillvane_autotracking/review_test_support.h"
#include "tracking_storage/projection_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {
namespace {

using namespace edit_test;
using Operation = QuillvaneAutotrackingActivityCurationOperation;
using review_test::at;
using review_test::workSpan;

constexpr char kNeedsAdjacentWork[] = "\u201cKeep its time as work\u201d needs adjacent work with no gap or boundary.";

std::vector<std::string> idsOf(const std::vector<tracking::ReviewActivityCurationRecord>& records) {
  std::vector<std::string> ids;
  for (const tracking::ReviewActivityCurationRecord& record : records) ids.push_back(record.correctionId);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- On the review fixture: the first draft's Firefox activity, 09:20-09:30.

class FixtureCurationTest : public ::testing::Test {
 protected:
  FixtureCurationTest() {
    QuillvaneAutotrackingReviewSnapshot review = profile.review();
    for (const QuillvaneAutotrackingReviewDraft& draft : review.reviewDrafts) {
      for (const QuillvaneAutotrackingReviewConstituent& constituent : draft.constituents) {
        if (constituent.displayApp == "Firefox" && constituent.startAt == utc("2026-01-01T09:20:00Z")) {
          firefox = constituent.id;
          session = draft.draft.sessionId;
        }
      }
    }
  }

  QuillvaneAutotrackingActivityCurationReceipt curate(const std::string& id, Operation operation,
                                                      std::optional<std::string> destination = std::nullopt) {
    return runTask(profile.facade()->curateReviewActivity(firefox, id, utc("2026-01-01T12:50:00Z"), std::move(destination),
                                                          operation, session));
  }

  ReviewProfile profile;
  std::string firefox;
  std::string session;
};

TEST_F(FixtureCurationTest, CuratingAgainReplacesTheCurationAndUndoAndRedoWalkTheChain) {
  ASSERT_FALSE(firefox.empty());
  QuillvaneAutotrackingActivityCurationReceipt first = curate("a-1", Operation::countAsBreak);
  EXPECT_EQ(first.duration, std::chrono::minutes(10));
  EXPECT_EQ(first.destinationLabel, std::nullopt);

  curate("a-2", Operation::excludeEntirely);
  EXPECT_EQ(idsOf(profile.activeCurations()), (std::vector<std::string>{"a-2", "cur-break", "cur-exclude", "cur-keep"}));
  runTask(profile.facade()->restoreReviewActivityCuration("a-2"));
  EXPECT_EQ(idsOf(profile.activeCurations()), (std::vector<std::string>{"a-1", "cur-break", "cur-exclude", "cur-keep"}));
  runTask(profile.facade()->reapplyReviewActivityCuration("a-2"));
  EXPECT_EQ(idsOf(profile.activeCurations()), (std::vector<std::string>{"a-2", "cur-break", "cur-exclude", "cur-keep"}));
}

TEST_F(FixtureCurationTest, AnActivityNoLongerShownIsFoundThroughItsEarlierCuration) {
  curate("a-1", Operation::excludeEntirely);
  for (const QuillvaneAutotrackingReviewDraft& draft : profile.review().reviewDrafts) {
    for (const QuillvaneAutotrackingReviewConstituent& constituent : draft.constituents) {
      ASSERT_NE(constituent.id, firefox) << "the excluded activity is still shown";
    }
  }

  QuillvaneAutotrackingActivityCurationReceipt receipt = curate("a-2", Operation::countAsBreak);

  EXPECT_EQ(receipt.duration, std::chrono::minutes(10));
  std::vector<tracking::ReviewActivityCurationRecord> active = profile.activeCurations();
  auto record = std::find_if(active.begin(), active.end(), [](const auto& r) { return r.correctionId == "a-2"; });
  ASSERT_NE(record, active.end());
  EXPECT_EQ(record->replacedCorrectionId, "a-1");
  EXPECT_EQ(std::vector<std::string>(record->sourceEventIds.begin(), record->sourceEventIds.end()),
            std::vector<std::string>{"e03"});
  EXPECT_EQ(record->selectionStartAt, utc("2026-01-01T09:20:00Z"));
  EXPECT_EQ(record->selectionEndAt, utc("2026-01-01T09:30:00Z"));
}

TEST_F(FixtureCurationTest, AnActivityCuratedAsPartOfASpanKeepsItsOwnTimeWhenCuratedAgain) {
  // The earlier curation hid only 09:20-09:25 of the Firefox span.
  tracking::ReviewActivityCurationRecord part;
  part.correctionId = "a-0";
  part.sessionId = session;
  part.constituentId = "constituent:part";
  part.operation = "count_as_break";
  part.sourceEventIds = {"e03"};
  part.selectionStartAt = utc("2026-01-01T09:20:00Z");
  part.selectionEndAt = utc("2026-01-01T09:25:00Z");
  part.createdAt = utc("2026-01-01T12:40:00Z");
  auto store = tracking::ReviewActivityCurationStore::file(profile.files.corrections);
  store->apply(part);
  store->close();

  QuillvaneAutotrackingActivityCurationReceipt receipt =
      runTask(profile.facade()->curateReviewActivity("constituent:part", "a-1", utc("2026-01-01T12:50:00Z"),
                                                     std::nullopt, Operation::excludeEntirely, session));
  EXPECT_EQ(receipt.duration, std::chrono::minutes(5)) << "not the whole span";
  std::vector<tracking::ReviewActivityCurationRecord> active = profile.activeCurations();
  auto record = std::find_if(active.begin(), active.end(), [](const auto& r) { return r.correctionId == "a-1"; });
  ASSERT_NE(record, active.end());
  EXPECT_EQ(record->replacedCorrectionId, "a-0");
  EXPECT_EQ(record->selectionStartAt, part.selectionStartAt);
  EXPECT_EQ(record->selectionEndAt, part.selectionEndAt);
}

TEST_F(FixtureCurationTest, TheSameCurationTwiceWritesOnceAndAReusedIdIsRefused) {
  curate("a-1", Operation::countAsBreak);
  curate("a-1", Operation::countAsBreak);
  EXPECT_EQ(profile.activeCurations().size(), 4u);
  EXPECT_EQ(errorOf([&] { curate("a-1", Operation::excludeEntirely); }), "A curation correction identifier was reused.");
  EXPECT_EQ(profile.activeCurations().size(), 4u);
}

TEST_F(FixtureCurationTest, UndoOfAnUnknownCurationChangesNothingAndRedoOfItFails) {
  std::vector<tracking::ReviewActivityCurationRecord> before = profile.activeCurations();
  EXPECT_EQ(errorOf([&] { runTask(profile.facade()->restoreReviewActivityCuration("no-such-curation")); }),
            "<nothing thrown>");
  EXPECT_EQ(profile.activeCurations(), before);
  EXPECT_EQ(errorOf([&] { runTask(profile.facade()->reapplyReviewActivityCuration("no-such-curation")); }),
            "Curation correction not found.");
  EXPECT_EQ(errorOf([&] {
              runTask(profile.facade()->curateReviewActivity("no-such-constituent", "a-1", utc("2026-01-01T12:50:00Z"),
                                                             std::nullopt, Operation::countAsBreak, session));
            }),
            "The selected activity is stale. Refresh and try again.");
}

// --- "Keep its time as work" on a projection written for the case: Kate
// 09:00-09:20 ends session "s1"; session "s2" holds Firefox 09:20-09:30
// (the activity curated) and Konsole 09:30-09:40.

struct Neighbourhood {
  std::string boundaryBetween = "short_interruption";  // s1's end and s2's start
};

class Neighbours {
 public:
  explicit Neighbours(const Neighbourhood& shape) {
    std::vector<tracking::RawActivitySpan> spans = {workSpan("kate", "e1", at(0), at(20), "Kate"),
                                                    workSpan("firefox", "e2", at(20), at(30), "Firefox"),
                                                    workSpan("konsole", "e3", at(30), at(40), "Konsole")};
    std::vector<tracking::DerivedActivitySession> sessions = {session("s1", at(0), at(20), {"kate"}),
                                                              session("s2", at(20), at(40), {"firefox", "konsole"})};
    sessions[0].boundaryReasonEnd = shape.boundaryBetween;
    sessions[1].boundaryReasonStart = shape.boundaryBetween;
    std::vector<tracking::FinalTimeEntryDraft> drafts = {draft("s1", at(0), at(20)), draft("s2", at(20), at(40))};
    tracking::ProjectionStore store = tracking::ProjectionStore::file(profile.files.projection);
    store.runInTransaction([&] {
      for (const auto& span : spans) store.upsertSpan(span);
      for (const auto& s : sessions) store.upsertSession(s);
      for (const auto& d : drafts) store.upsertDraft(d);
    });
    store.close();
    for (const QuillvaneAutotrackingReviewDraft& review :
         QuillvaneAutotrackingReviewSnapshotBuilder::buildDrafts(drafts, sessions, spans)) {
      for (const QuillvaneAutotrackingReviewConstituent& constituent : review.constituents) {
        constituents[std::to_string((constituent.startAt - at(0)).count() / 60'000'000)] = constituent.id;
      }
    }
  }

  // Curates Firefox's time as work: the label of where it went, or the
  // refusal's text.
  std::string keepFirefoxAsWork(std::optional<std::string> destination = std::nullopt) {
    std::string label;
    std::string error = errorOf([&] {
      QuillvaneAutotrackingActivityCurationReceipt receipt = runTask(profile.facade()->curateReviewActivity(
          constituents.at("20"), "a-1", at(50), std::move(destination), Operation::countTimeOnly, "s2"));
      label = receipt.destinationLabel.value_or("<none>");
    });
    return error == "<nothing thrown>" ? label : error;
  }
  std::optional<std::string> writtenIdentity() {
    for (const tracking::ReviewActivityCurationRecord& record : profile.activeCurations()) {
      if (record.correctionId == "a-1") return record.destinationIdentity;
    }
    return std::nullopt;
  }

  ReviewProfile profile{"[]"};
  std::map<std::string, std::string> constituents;  // minutes after 00:00 -> id

 private:
  static tracking::DerivedActivitySession session(const std::string& id, Instant start, Instant end,
                                                  std::vector<std::string> spans) {
    tracking::DerivedActivitySession s;
    s.sessionId = id;
    s.startAt = start;
    s.endAt = end;
    s.sourceSpanIds = std::move(spans);
    s.provenanceJson = "{}";
    return s;
  }
  static tracking::FinalTimeEntryDraft draft(const std::string& session, Instant start, Instant end) {
    tracking::FinalTimeEntryDraft d;
    d.entryId = "draft-" + session;
    d.sessionId = session;
    d.description = "Work";
    d.startAt = start;
    d.endAt = end;
    d.localProvenance = "{}";
    return d;
  }
};

TEST(KeepTimeAsWork, TheEarlierNeighbourGetsTheTimeUnlessABoundaryForbidsIt) {
  struct Case {
    const char* boundary;
    const char* destination;
    const char* identity;
  };
  const Case cases[] = {
      {"short_interruption", "Kate window", "app:Kate"},  // both allowed: the earlier one
      {"locked_boundary", "Konsole window", "app:Konsole"},
      {"manual_split", "Konsole window", "app:Konsole"},
      {"hard_idle_split", "Konsole window", "app:Konsole"},
  };
  for (const Case& c : cases) {
    Neighbours neighbours({.boundaryBetween = c.boundary});
    EXPECT_EQ(neighbours.keepFirefoxAsWork(), c.destination) << c.boundary;
    EXPECT_EQ(neighbours.writtenIdentity(), c.identity) << c.boundary;
  }
}

TEST(KeepTimeAsWork, AChosenDestinationMustBeAnAllowedNeighbour) {
  Neighbours neighbours({.boundaryBetween = "locked_boundary"});
  EXPECT_EQ(neighbours.keepFirefoxAsWork(neighbours.constituents.at("0")), kNeedsAdjacentWork);
  EXPECT_TRUE(neighbours.profile.activeCurations().empty());
  EXPECT_EQ(neighbours.keepFirefoxAsWork(neighbours.constituents.at("30")), "Konsole window");
}

}  // namespace
}  // namespace qv::autotracking
