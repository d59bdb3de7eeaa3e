#include "tracking_pipeline/projection/day_projection.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/projection/projection_json.h"
#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;

RawActivitySpan openSpan(std::string id, std::int64_t from, std::int64_t to) {
  RawActivitySpan s = workSpan(id, from, to, "editor");
  s.spanId = "raw_span_projection.v26:" + id + ":open";
  s.sourceEventEndId = id;
  return s;
}

TEST(ClipSpansToWindow, KeepsOverlappingSpansAndRenamesClampedOnes) {
  std::vector<RawActivitySpan> spans = {workSpan("before", 0, 100, "editor"), workSpan("across", 50, 200, "editor"),
                                        workSpan("inside", 200, 300, "editor"), workSpan("late", 300, 500, "editor"),
                                        openSpan("open", 350, 600), workSpan("after", 400, 450, "editor")};
  std::vector<RawActivitySpan> clipped = clipSpansToWindow(spans, at(100), at(400));
  ASSERT_EQ(clipped.size(), 4u);
  std::string window = ":review_window:" + std::to_string(at(100).micros()) + ":" + std::to_string(at(200).micros());
  EXPECT_EQ(clipped[0].spanId, spans[1].spanId + window);
  EXPECT_EQ(clipped[0].startAt, at(100));
  EXPECT_EQ(clipped[0].durationSeconds, 100);
  EXPECT_EQ(clipped[1], spans[2]);
  EXPECT_EQ(clipped[2].spanId, spans[3].spanId + ":review_window:" + std::to_string(at(300).micros()) + ":" +
                                   std::to_string(at(400).micros()));
  // An open span cut only at its end keeps its id.
  EXPECT_EQ(clipped[3].spanId, spans[4].spanId);
  EXPECT_EQ(clipped[3].endAt, at(400));
  EXPECT_EQ(clipped[3].durationSeconds, 50);
  EXPECT_TRUE(clipSpansToWindow(spans, at(400), at(400)).empty());
}

TEST(ProjectDay, ExcludedTimeHasNoEvidenceAndJoinsNoSession) {
  RawActivityEvent unavailable = stateMarker("gone", 600, R"({"kind":"captureUnavailable"})");
  unavailable.suggestionPolicy = SuggestionPolicy::neverSuggest;
  DayProjectionInput input{.events = {focusOn("a", 0, "editor"), unavailable, focusOn("b", 1200, "editor")},
                           .windowStart = at(0),
                           .projectedThrough = at(1800)};
  DayProjection day = projectDay(input, reviewPresetNamed("balanced"));
  ASSERT_EQ(day.spans.size(), 3u);
  EXPECT_TRUE(isExplicitTimeExclusionSpan(day.spans[1]));
  for (const EvidenceRecord& record : day.evidence) EXPECT_NE(record.observedAt, day.spans[1].startAt);
  ASSERT_EQ(day.sessions.size(), 2u);
  EXPECT_EQ(day.sessions[1].boundaryReasonStart, "explicit_time_exclusion");
}

TEST(ReviewPresets, FixTheirSessionizerAndDraftSettings) {
  EXPECT_EQ(reviewPresetNamed("precise").sessionizer.toJson().dump(),
            R"({"clusterMode":"singleObject","shortForegroundFlipSeconds":60,"focusClusterTotalSeconds":600,)"
            R"("focusClusterMaxSpans":20,"workClusterMaxContexts":1})");
  EXPECT_EQ(reviewPresetNamed("flow").drafts.toJson().dump(),
            R"({"minimumActionableSeconds":1,"minimumUsefulSeconds":1200,"includeOpenSessions":true})");
  EXPECT_EQ(reviewPresetNamed("balanced").sessionizer.clusterMode, RawSpanClusterMode::relatedObjects);
  EXPECT_THROW(reviewPresetNamed("Balanced"), ArgumentError);
}

TEST(ReadDayJournal, ReadsTheThreeFormsAndRefusesOthers) {
  const char* event = R"({"eventId":"a","observedAt":"2026-01-01T09:00:00Z","eventType":"idleStarted","isIdle":true})";
  DayJournal list = readDayJournal(std::string("[") + event + "]");
  ASSERT_EQ(list.events.size(), 1u);
  EXPECT_TRUE(list.events[0].isIdle);
  EXPECT_EQ(list.events[0].recordedAt, list.events[0].observedAt);
  EXPECT_EQ(readDayJournal(std::string(event) + "\n" + event + "\n").events.size(), 2u);
  DayJournal object = readDayJournal(
      std::string(R"({"asOf":"2026-01-01T10:00:00Z","events":[)") + event +
      R"(],"corrections":[{"correctionId":"k","createdAt":"2026-01-01T08:00:00Z","type":"split","target":{"sourceEventStartIds":["a"]}}]})");
  EXPECT_EQ(object.asOf, at(3600));
  ASSERT_EQ(object.corrections.size(), 1u);
  EXPECT_EQ(object.corrections[0].status, CorrectionStatus::active);
  EXPECT_EQ(object.corrections[0].target.sourceEventStartIds, TextSet{"a"});

  EXPECT_THROW(readDayJournal(R"({"corrections":[]})"), FormatError);
  EXPECT_THROW(readDayJournal(std::string(event) + "\nnot json"), FormatError);
  EXPECT_THROW(readDayJournal(R"([{"eventId":"a","observedAt":"2026-01-01T09:00:00Z","eventType":"blink"}])"), ArgumentError);
  EXPECT_THROW(readDayJournal(R"([{"eventId":"a","observedAt":"2026-01-01T09:00:00Z","eventType":"active","matchedPrivacyActions":"localOnly"}])"),
               TypeError);
}

}  // namespace
}  // namespace qv::tracking
