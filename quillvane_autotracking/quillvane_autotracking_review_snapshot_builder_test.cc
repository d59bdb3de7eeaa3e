#include "quillvane_autotracking/quillvane_autotracking_review_snapshot_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quillvane_autotracking/review_test_support.h"
#include "tracking_pipeline/sha256_hex.h"

namespace qv::autotracking {
namespace {

using review_test::at;
using review_test::workSpan;
using tracking::DerivedActivitySession;
using tracking::FinalTimeEntryDraft;
using tracking::RawActivitySpan;
using Builder = QuillvaneAutotrackingReviewSnapshotBuilder;

DerivedActivitySession sessionOf(const std::vector<RawActivitySpan>& spans, std::string provenance = "{}") {
  DerivedActivitySession s;
  s.sessionId = "session-1";
  s.startAt = spans.front().startAt;
  s.endAt = spans.back().endAt;
  s.primaryAppId = spans.front().appId;
  for (const RawActivitySpan& span : spans) s.sourceSpanIds.push_back(span.spanId);
  s.provenanceJson = std::move(provenance);
  return s;
}

FinalTimeEntryDraft draftOf(const DerivedActivitySession& session) {
  FinalTimeEntryDraft d;
  d.entryId = "draft-1";
  d.sessionId = session.sessionId;
  d.description = "Work in kate";
  d.startAt = session.startAt;
  d.endAt = session.endAt;
  return d;
}

QuillvaneAutotrackingReviewDraft buildOne(const std::vector<RawActivitySpan>& spans,
                                          const QuillvaneAutotrackingReviewDraftOptions& options = {}) {
  DerivedActivitySession session = sessionOf(spans);
  auto drafts = Builder::buildDrafts({draftOf(session)}, {session}, spans, options);
  EXPECT_EQ(drafts.size(), 1u);
  return drafts.front();
}

std::vector<std::string> titles(const QuillvaneAutotrackingReviewDraft& draft) {
  std::vector<std::string> out;
  for (const auto& c : draft.constituents) out.push_back(c.displayTitle);
  return out;
}

TEST(ReviewSnapshotBuilderTest, ADraftWithoutItsSessionGetsOneFallbackConstituent) {
  DerivedActivitySession session = sessionOf({workSpan("s1", "e1", at(0), at(10), "kate")});
  FinalTimeEntryDraft draft = draftOf(session);
  draft.sessionId = "gone";
  auto drafts = Builder::buildDrafts({draft}, {session}, {workSpan("s1", "e1", at(0), at(10), "kate")});
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts[0].sourceCoverage.empty());
  ASSERT_EQ(drafts[0].constituents.size(), 1u);
  const auto& fallback = drafts[0].constituents[0];
  EXPECT_EQ(fallback.displayTitle, "Work in kate");
  EXPECT_EQ(fallback.displayApp, "Unknown app");
  EXPECT_EQ(fallback.visualGroupId, "visual:" + tracking::sha256Hex("quillvane:visual:draft-1"));
  EXPECT_EQ(fallback.id, opaqueId("constituent", fallback.visualGroupId + ":" + std::to_string(at(0).micros()) +
                                                     ":" + std::to_string(at(10).micros())));
}

TEST(ReviewSnapshotBuilderTest, AShortInterjectionJoinsItsNeighboursButThirtySecondsDoNot) {
  for (int seconds : {20, 30}) {
    std::vector<RawActivitySpan> spans = {workSpan("s1", "e1", at(0), at(5), "kate"),
                                          workSpan("s2", "e2", at(5), at(5, seconds), "chat"),
                                          workSpan("s3", "e3", at(5, seconds), at(10), "kate")};
    auto draft = buildOne(spans);
    if (seconds == 20) {
      ASSERT_EQ(draft.constituents.size(), 1u);
      EXPECT_EQ(draft.constituents[0].endAt, at(10));
    } else {
      EXPECT_EQ(titles(draft), (std::vector<std::string>{"kate window", "chat window", "kate window"}));
      EXPECT_EQ(draft.constituents[0].visualGroupId, draft.constituents[2].visualGroupId);
    }
  }
}

TEST(ReviewSnapshotBuilderTest, ALeadingSpanThatIsNotForegroundTakesTheNextContext) {
  RawActivitySpan idle = workSpan("s0", "e0", at(0), at(5), "kate");
  idle.activityKind = tracking::RawActivityKind::idle;
  idle.normalizedSubjectFingerprint = "idle";
  auto draft = buildOne({idle, workSpan("s1", "e1", at(5), at(10), "shell")});
  ASSERT_EQ(draft.constituents.size(), 1u);
  EXPECT_EQ(draft.constituents[0].startAt, at(0));
  EXPECT_EQ(draft.constituents[0].visualGroupId, opaqueId("visual", "app:shell"));

  RawActivitySpan idleAgain = idle;
  idleAgain.spanId = "s2";
  idleAgain.startAt = at(5);
  idleAgain.endAt = at(10);
  auto alone = buildOne({idle, idleAgain});
  ASSERT_EQ(alone.constituents.size(), 1u);  // dropped, so the fallback
  EXPECT_EQ(alone.constituents[0].displayTitle, "Work in kate");
}

TEST(ReviewSnapshotBuilderTest, CoverageMergesTouchingStretchesOfOneEventOnly) {
  std::vector<RawActivitySpan> spans = {workSpan("s1", "e1", at(0), at(5), "kate"),
                                        workSpan("s2", "e1", at(5), at(8), "kate"),
                                        workSpan("s3", "e2", at(8), at(9), "shell"),
                                        workSpan("s4", "e1", at(9), at(10), "kate")};
  auto draft = buildOne(spans);
  ASSERT_EQ(draft.sourceCoverage.size(), 3u);
  EXPECT_EQ(draft.sourceCoverage[0], tracking::ReviewSourceCoverage("e1", at(0), at(8)));
  EXPECT_EQ(draft.sourceCoverage[1], tracking::ReviewSourceCoverage("e1", at(9), at(10)));
  EXPECT_EQ(draft.sourceCoverage[2], tracking::ReviewSourceCoverage("e2", at(8), at(9)));
}

// Byte order and UTF-16 order disagree once a character above U+FFFF meets
// one between U+E000 and U+FFFF; ASCII ids sort the same either way.
TEST(ReviewSnapshotBuilderTest, CoverageListsEventsInUtf16OrderWhateverTheirBytes) {
  const std::string fullwidthTilde = "\xEF\xBD\x9E";    // U+FF5E
  const std::string grinning = "\xF0\x9F\x98\x80";     // U+1F600, a surrogate pair
  std::vector<RawActivitySpan> spans = {workSpan("s1", "e:" + fullwidthTilde, at(0), at(2), "kate"),
                                        workSpan("s2", "e:b", at(2), at(4), "kate"),
                                        workSpan("s3", "e:" + grinning, at(4), at(6), "kate"),
                                        workSpan("s4", "e:a", at(6), at(8), "kate"),
                                        workSpan("s5", "e:" + fullwidthTilde, at(8), at(9), "kate")};
  auto draft = buildOne(spans);
  std::vector<std::string> order;
  for (const auto& coverage : draft.sourceCoverage) order.push_back(coverage.sourceEventStartId());
  EXPECT_EQ(order, (std::vector<std::string>{"e:a", "e:b", "e:" + grinning, "e:" + fullwidthTilde, "e:" + fullwidthTilde}));
  EXPECT_EQ(draft.sourceCoverage[3], tracking::ReviewSourceCoverage("e:" + fullwidthTilde, at(0), at(2)));
  EXPECT_EQ(draft.sourceCoverage[4], tracking::ReviewSourceCoverage("e:" + fullwidthTilde, at(8), at(9)));
}

TEST(ReviewSnapshotBuilderTest, FramesFollowProtectionAndDetachment) {
  std::vector<RawActivitySpan> spans = {workSpan("s1", "e1", at(0), at(5), "kate"),
                                        workSpan("s2", "e2", at(5), at(10), "kate")};
  auto evidenceFor = [](const std::string& event) {
    return "review-evidence:" + tracking::sha256Hex("quillvane:review-evidence:default:session-1:" + event);
  };
  QuillvaneAutotrackingReviewDraftOptions options;
  options.representativeFramesByEventId = {{"e1", "frame-1"}, {"e2", "frame-2"}};
  std::vector<std::string> referenced;
  options.onReferencedEventId = [&referenced](const std::string& id) { referenced.push_back(id); };

  auto plain = buildOne(spans, options);
  EXPECT_EQ(plain.constituents[0].representativeFrameReferenceId, "frame-1");
  EXPECT_EQ(plain.constituents[0].representativeFrameEvidenceId, evidenceFor("e1"));
  EXPECT_EQ(referenced, (std::vector<std::string>{"e1", "e2"}));

  options.detachedEvidenceIds = {evidenceFor("e1")};
  auto detached = buildOne(spans, options);
  EXPECT_EQ(detached.constituents[0].representativeFrameReferenceId, "frame-2");
  EXPECT_EQ(detached.constituents[0].representativeFrameEvidenceId, evidenceFor("e2"));

  std::vector<RawActivitySpan> protectedSpans = spans;
  protectedSpans[1].matchedPrivacyActions = {tracking::PrivacyRuleAction::localOnly};
  auto hidden = buildOne(protectedSpans, options);
  EXPECT_TRUE(hidden.constituents[0].privacyProtected);
  EXPECT_FALSE(hidden.constituents[0].representativeFrameReferenceId.has_value());
  EXPECT_FALSE(hidden.constituents[0].representativeFrameEvidenceId.has_value());
}

TEST(ReviewSnapshotBuilderTest, AGenericTitleGivesWayToTheNextSpansTitle) {
  RawActivitySpan untitled = workSpan("s1", "e1", at(0), at(5), "kate");
  untitled.windowTitleLocal.reset();
  RawActivitySpan hidden = workSpan("s2", "e2", at(5), at(7), "kate");
  hidden.redactionPolicyApplied = tracking::RedactionPolicyApplied::titleRedacted;
  auto draft = buildOne({untitled, hidden, workSpan("s3", "e3", at(7), at(10), "kate")});
  ASSERT_EQ(draft.constituents.size(), 1u);
  EXPECT_EQ(draft.constituents[0].displayTitle, "kate window");
  EXPECT_TRUE(draft.constituents[0].titleHidden);
}

TEST(ReviewSnapshotBuilderTest, AbsorbedFocusSpansAreFoundThroughCommittedTimeProvenance) {
  std::vector<RawActivitySpan> spans = {workSpan("s1", "e1", at(0), at(5), "kate"),
                                        workSpan("s2", "e2", at(5), at(10), "chat")};
  std::string inner = R"({"focusMerge":{"absorbedSpanIds":["s2"]}})";
  tracking::Json outer = {{"ruleset", "committed_time_overlay.v2"}, {"sourceSessionProvenance", inner}};
  DerivedActivitySession session = sessionOf({spans[0]}, outer.dump());
  FinalTimeEntryDraft wide = draftOf(session);
  wide.endAt = at(10);
  auto drafts = Builder::buildDrafts({wide}, {session}, spans);
  ASSERT_EQ(drafts[0].constituents.size(), 1u);  // the chat span follows kate
  EXPECT_EQ(drafts[0].constituents[0].endAt, at(10));
  EXPECT_EQ(drafts[0].sourceCoverage.size(), 1u);  // coverage is clipped to the session
}

// What a draft's coverage is by definition: every session span clipped to the
// session and the draft, merged per event where the stretches meet, events in
// order (the ids here are ASCII, so byte order is UTF-16 order).
std::vector<tracking::ReviewSourceCoverage> plainCoverageOf(const FinalTimeEntryDraft& draft,
                                                            const DerivedActivitySession& session,
                                                            const std::vector<RawActivitySpan>& spans) {
  std::map<std::string, std::vector<std::pair<Instant, Instant>>> byEvent;
  for (const RawActivitySpan& span : spans) {
    Instant start = std::max({span.startAt, session.startAt, draft.startAt});
    Instant end = std::min({span.endAt, session.endAt, draft.endAt});
    if (start < end && !tracking::isExplicitTimeExclusionSpan(span)) byEvent[span.sourceEventStartId].emplace_back(start, end);
  }
  std::vector<tracking::ReviewSourceCoverage> coverage;
  for (auto& [event, stretches] : byEvent) {
    std::sort(stretches.begin(), stretches.end());
    auto [start, end] = stretches.front();
    for (const auto& [nextStart, nextEnd] : stretches) {
      if (nextStart > end) {
        coverage.emplace_back(event, start, end);
        start = nextStart;
      }
      end = std::max(end, nextEnd);
    }
    coverage.emplace_back(event, start, end);
  }
  return coverage;
}

// One long session cut into many drafts: each draft's coverage and
// constituents are what the draft gets on its own from the spans reaching
// into it, however many other drafts the session has.
TEST(ReviewSnapshotBuilderTest, ASessionOfManyDraftsCoversEachAsTheSpansReachingIntoIt) {
  std::vector<RawActivitySpan> spans;
  const char* apps[] = {"kate", "firefox", "shell"};
  for (int i = 0; i < 240; ++i) {  // four hours of switches a minute apart, events repeating
    // Some ids differ only well past their first bytes, some are the start of others.
    const std::string event = i % 2 ? "e" + std::to_string(i % 7) : "e-a-long-shared-head-" + std::to_string(i % 11);
    spans.push_back(workSpan("s" + std::to_string(i), event, at(i), at(i + 1), apps[i % 3]));
  }
  RawActivitySpan cue = workSpan("long", "e-cue", at(30), at(200), "call");  // a cue under dozens of drafts
  cue.activityKind = tracking::RawActivityKind::cue;
  spans.push_back(cue);
  spans.push_back(workSpan("nested", "e-a-long-shared-head-6", at(50, 10), at(50, 40), "kate"));  // inside a span of its event
  spans.push_back(workSpan("point", "e-point", at(90), at(90), "kate"));      // no length
  spans.push_back(workSpan("early", "e-early", at(0) - std::chrono::minutes(5), at(2), "kate"));  // before the session
  RawActivitySpan excluded = workSpan("excluded", "e-excluded", at(60), at(70), "kate");
  excluded.supportingEvidenceTypes.insert("quillvane.activity_curation.explicit_time_exclusion");
  spans.push_back(excluded);
  spans.push_back(workSpan("twin", "e-twin-a", at(10), at(10, 20), "kate"));  // one id, two spans
  spans.push_back(workSpan("twin", "e-twin-b", at(150), at(150, 30), "kate"));
  spans.push_back(workSpan("other", "e-other", at(100), at(101), "kate"));  // not the session's
  DerivedActivitySession session = sessionOf(spans);
  session.startAt = at(0);
  session.endAt = at(240);
  std::erase(session.sourceSpanIds, "other");

  std::vector<FinalTimeEntryDraft> drafts;
  auto addDraft = [&](Instant from, Instant to) {
    FinalTimeEntryDraft d = draftOf(session);
    d.entryId = "draft-" + std::to_string(drafts.size());
    d.startAt = from;
    d.endAt = to;
    drafts.push_back(d);
  };
  for (int minute = 0; minute < 240; minute += 5) addDraft(at(minute), at(minute + 5));  // back to back
  addDraft(at(28, 30), at(31, 30));                                                     // across a boundary
  addDraft(at(90), at(90));                                                              // no length
  addDraft(at(230), at(260));                                                            // past the session
  addDraft(at(120), at(110));                                                            // ends before it starts
  addDraft(at(0), at(240));                                                              // the whole session

  std::vector<RawActivitySpan> members;
  for (const RawActivitySpan& span : spans) {
    if (span.spanId != "other") members.push_back(span);
  }
  auto built = Builder::buildDrafts(drafts, {session}, spans);
  ASSERT_EQ(built.size(), drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(drafts[i].entryId);
    EXPECT_EQ(built[i].sourceCoverage, plainCoverageOf(drafts[i], session, members));
    std::vector<RawActivitySpan> reaching;
    for (const RawActivitySpan& span : members) {
      if (span.endAt > drafts[i].startAt && span.startAt < drafts[i].endAt) reaching.push_back(span);
    }
    EXPECT_EQ(built[i].constituents, Builder::buildDrafts({drafts[i]}, {session}, reaching)[0].constituents);
  }
  // The cue began long before minute 100's draft and still reaches it.
  const auto& minute100 = built[20].sourceCoverage;
  EXPECT_TRUE(std::any_of(minute100.begin(), minute100.end(),
                          [](const auto& c) { return c.sourceEventStartId() == "e-cue"; }));
}

}  // namespace
}  // namespace qv::autotracking
