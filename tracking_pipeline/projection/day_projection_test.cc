#include "tracking_pipeline/projection/day_projection.h"

#include <gtest/gtest.h>

#include <sstream>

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

// The streamed reading holds one event at a time but must end as a reading
// of the whole tree did: the same faults, in the same order, and a repeated
// member read as its last value.
TEST(ReadDayJournal, AStreamedJournalEndsAsAWholeReadingDid) {
  const std::string good = R"({"eventId":"a","observedAt":"2026-01-01T09:00:00Z","eventType":"idleStarted"})";
  const std::string bad = R"({"eventId":"b","observedAt":"2026-01-01T10:00:00Z","eventType":"blink"})";
  struct Case {
    std::string text;
    std::string fault;  // empty: read, with `events` events
    std::size_t events = 0;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"null", "The journal's events must be a list.", 0},
      {R"({"events":null})", "The journal has no events.", 0},
      {R"({"events":{"x":[1]}})", "The journal's events must be a list.", 0},
      // The document's own faults come before those of its events.
      {R"({"events":[)" + bad + R"(],"corrections":3})", "corrections must be a list", 0},
      {R"({"events":[)" + bad + R"(],"asOf":"soon"})", "asOf is not an ISO-8601 date-time: soon", 0},
      {R"({"events":[)" + bad + R"(],"events":5})", "The journal's events must be a list.", 0},
      {R"({"events":[)" + bad + R"(],"events":[)" + good + "," + good + "]}", "", 2},
      {R"({"events":null,"skipped":{"events":[[1]]},"events":[)" + good + "]}", "", 1},
      {"[" + good + ",3]", "raw activity event must be an object", 0},
      // Not one document: read again as events one per line.
      {"[" + good + "] [", "Line 1 is not JSON.", 0},
      {good + "\n\n" + good + "\r\n", "", 2},
      {good + "\n" + good + "\nnot json", "Line 3 is not JSON.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream input(c.text);
    try {
      DayJournal journal = readDayJournal(input);
      EXPECT_EQ(c.fault, "");
      EXPECT_EQ(journal.events.size(), c.events);
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.fault);
    }
  }
}

TEST(ReadDayJournal, EventsTheReaderIsToldToDropAreCheckedAndNotKept) {
  const std::string text = R"({"asOf":"2026-01-01T12:00:00Z","events":[)"
                           R"({"eventId":"a","observedAt":"2026-01-01T09:00:00Z","eventType":"idleStarted"},)"
                           R"({"eventId":"b","observedAt":"2026-01-02T09:00:00Z","eventType":"idleEnded"}]})";
  auto onTheFirst = [](const RawActivityEvent& event) { return event.observedAt < at(86'400); };
  std::istringstream input(text);
  DayJournal journal = readDayJournal(input, onTheFirst);
  ASSERT_EQ(journal.events.size(), 1u);
  EXPECT_EQ(journal.events[0].eventId, "a");
  EXPECT_EQ(journal.asOf, at(3 * 3600));

  std::string late = text;
  late.replace(late.find("idleEnded"), 9, "blink");
  std::istringstream lateInput(late);
  EXPECT_THROW(readDayJournal(lateInput, onTheFirst), ArgumentError);
}

TEST(PrettyJsonObjectWriter, PrintsWhatDumpingTheWholeObjectPrints) {
  const Json nested = Json::parse(R"({"a":[],"b":{},"c":[1,{"d":"line\nbreak \"q\""}],"e":null})");
  const std::vector<Json> table = {Json::object(), Json::parse(R"({"one":1})"),
                                   Json::parse(R"({"x":"é","list":[],"records":[{"k":[1,2]},{}],"n":null})")};
  for (const Json& object : table) {
    SCOPED_TRACE(object.dump());
    std::ostringstream out;
    PrettyJsonObjectWriter writer(out);
    Json whole = object;
    for (const auto& [key, value] : object.items()) writer.member(key, value);
    std::vector<Json> records = {nested, Json::array(), Json("text")};
    if (!object.empty()) {
      writer.listMember("more", records, [](const Json& record) { return record; });
      writer.listMember("none", std::vector<Json>{}, [](const Json& record) { return record; });
      whole["more"] = records;
      whole["none"] = Json::array();
    }
    writer.finish();
    EXPECT_EQ(out.str(), whole.dump(2));
  }
}

}  // namespace
}  // namespace qv::tracking
