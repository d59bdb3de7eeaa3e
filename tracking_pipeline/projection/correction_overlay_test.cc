#include "tracking_pipeline/projection/correction_overlay.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;

CorrectionRecord correction(std::string id, std::int64_t created, CorrectionType type, CorrectionTarget target,
                            std::string workObject = "ticket:QV-1") {
  return CorrectionRecord{.correctionId = std::move(id),
                          .createdAt = at(created),
                          .target = std::move(target),
                          .workObject = std::move(workObject),
                          .type = type};
}

CorrectionTarget startingAt(std::initializer_list<std::string> ids) {
  CorrectionTarget target;
  for (const std::string& id : ids) target.sourceEventStartIds.insert(id);
  return target;
}

std::vector<RawActivitySpan> threeSpans() {
  return {workSpan("a", 0, 100, "editor"), workSpan("b", 100, 200, "mail"), workSpan("c", 200, 300, "editor")};
}

TEST(CorrectionOverlay, WithoutActiveNonEmptyCorrectionsSpansComeBackUnchanged) {
  CorrectionRecord superseded = correction("1", 0, CorrectionType::assignWorkObject, startingAt({"a"}));
  superseded.status = CorrectionStatus::superseded;
  CorrectionRecord emptyTarget = correction("2", 0, CorrectionType::assignWorkObject, {});
  EXPECT_EQ(CorrectionOverlay::apply(threeSpans(), {}), threeSpans());
  EXPECT_EQ(CorrectionOverlay::apply(threeSpans(), {superseded, emptyTarget}), threeSpans());
}

TEST(CorrectionOverlay, TheLatestMatchingAssignmentDecidesAndOnlyTheFingerprintChanges) {
  std::vector<RawActivitySpan> spans = CorrectionOverlay::apply(
      threeSpans(), {correction("m-later", 20, CorrectionType::assignWorkObject, startingAt({"a", "b"}), "ticket:QV-2"),
                     correction("a-first", 10, CorrectionType::assignWorkObject, startingAt({"a", "b"}), "ticket:QV-1"),
                     correction("z-tie", 20, CorrectionType::assignWorkObject, startingAt({"b"}), "ticket:QV-3")});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].normalizedSubjectFingerprint, "ticket:QV-2");
  // At equal times the greater id is applied later.
  EXPECT_EQ(spans[1].normalizedSubjectFingerprint, "ticket:QV-3");
  EXPECT_EQ(spans[2], threeSpans()[2]);
  RawActivitySpan expected = threeSpans()[0];
  expected.normalizedSubjectFingerprint = "ticket:QV-2";
  EXPECT_EQ(spans[0], expected);
}

TEST(CorrectionOverlay, TargetMembersNarrowTheMatch) {
  CorrectionTarget window;
  window.from = at(100);
  window.to = at(200);
  CorrectionTarget context;
  context.contextKeyEquals = "app:editor";
  CorrectionTarget appId;
  appId.appIdEquals = "mail";
  CorrectionTarget byApplicationName;
  byApplicationName.contextKeyEquals = "editor";
  struct Case {
    const char* name;
    CorrectionTarget target;
    std::vector<bool> relabelled;
  };
  std::vector<Case> cases = {
      {"from inclusive, to exclusive", window, {false, true, false}},
      {"context key is the fingerprint", context, {true, false, true}},
      {"application id", appId, {false, true, false}},
      {"context key never matches the application", byApplicationName, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawActivitySpan> spans =
        CorrectionOverlay::apply(threeSpans(), {correction("1", 0, CorrectionType::assignWorkObject, c.target)});
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].normalizedSubjectFingerprint == "ticket:QV-1", c.relabelled[i]) << i;
    }
  }
}

TEST(CorrectionOverlay, ContextKeyNeverMatchesASpanWithoutFingerprint) {
  RawActivitySpan bare = workSpan("a", 0, 100, "editor");
  bare.normalizedSubjectFingerprint.reset();
  CorrectionTarget target;
  target.contextKeyEquals = "editor";
  std::vector<RawActivitySpan> spans =
      CorrectionOverlay::apply({bare}, {correction("1", 0, CorrectionType::assignWorkObject, target)});
  EXPECT_FALSE(spans[0].normalizedSubjectFingerprint);
}

TEST(SessionBoundaryOverrides, TheLatestSplitOrMergeOfAStartEventDecides) {
  SessionBoundaryOverrides splitThenMerge = SessionBoundaryOverrides::fromCorrections(
      {correction("1", 0, CorrectionType::split, startingAt({"b"})),
       correction("2", 10, CorrectionType::merge, startingAt({"b"}))});
  EXPECT_EQ(splitThenMerge.splitStartEventIds, TextSet{});
  EXPECT_EQ(splitThenMerge.mergeStartEventIds, TextSet{"b"});

  SessionBoundaryOverrides mergeThenSplit = SessionBoundaryOverrides::fromCorrections(
      {correction("1", 0, CorrectionType::merge, startingAt({"b"})),
       correction("2", 10, CorrectionType::split, startingAt({"b"}))});
  EXPECT_EQ(mergeThenSplit.splitStartEventIds, TextSet{"b"});
  EXPECT_EQ(mergeThenSplit.mergeStartEventIds, TextSet{});
}

TEST(SessionBoundaryOverrides, IgnoresAssignmentsInactiveCorrectionsAndOtherTargetMembers) {
  CorrectionRecord superseded = correction("1", 0, CorrectionType::split, startingAt({"a"}));
  superseded.status = CorrectionStatus::superseded;
  CorrectionTarget onlyWindow;
  onlyWindow.from = at(0);
  SessionBoundaryOverrides overrides = SessionBoundaryOverrides::fromCorrections(
      {superseded, correction("2", 0, CorrectionType::merge, onlyWindow),
       correction("3", 0, CorrectionType::assignWorkObject, startingAt({"c"}))});
  EXPECT_TRUE(overrides.isEmpty());
}

}  // namespace
}  // namespace qv::tracking
