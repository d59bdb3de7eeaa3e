#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;

// "type subjectRef scope confidence" per record.
std::vector<std::string> summaries(const std::vector<EvidenceRecord>& records) {
  std::vector<std::string> out;
  for (const EvidenceRecord& r : records) {
    char confidence[16];
    std::snprintf(confidence, sizeof confidence, "%.2f", r.confidenceScore);
    out.push_back(std::string(enumName(r.evidenceType)) + " " + r.subjectRef + " " +
                  std::string(enumName(r.privacyScope)) + " " + confidence);
  }
  return out;
}

RawActivitySpan app(const std::string& appName, std::optional<std::string> title) {
  RawActivitySpan s = workSpan("a", 0, 300, appName);
  s.appId.reset();
  s.windowTitleLocal = std::move(title);
  return s;
}

TEST(SourceAgnosticEvidenceProducer, ClassifiesContentOfPlainSpans) {
  RawActivitySpan web = workSpan("w", 0, 300, "firefox");
  web.urlLocal = "https://Docs.Example.org:8443/wiki?x=1";
  RawActivitySpan noHost = workSpan("n", 0, 300, "firefox");
  noHost.urlLocal = "docs.example.org/wiki";
  struct Case {
    const char* name;
    RawActivitySpan span;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"web address", web, "browserDomain docs.example.org sessionVisible 0.92"},
      {"address without authority", noHost, "browserDomain unknown_domain sessionVisible 0.92"},
      {"terminal before editor", app("Konsole", "vim notes.txt"), "terminalActivity Konsole sessionVisible 0.85"},
      {"editor", app("Kate", "main.cc"), "editorActivity Kate sessionVisible 0.85"},
      {"file title", app("Viewer", "Report - final.pdf"), "documentActivity Report - final.pdf sessionVisible 0.80"},
      {"spreadsheet", app("Numbers", "Budget spreadsheet"), "documentActivity Budget spreadsheet sessionVisible 0.80"},
      {"document word in a padded title", app("Viewer", "  Budget sheet  "),
       "documentActivity Budget sheet sessionVisible 0.80"},
      {"document application", app("LibreOffice Writer", "Untitled 1"),
       "documentActivity Untitled 1 sessionVisible 0.80"},
      {"document application with a blank title", app("LibreOffice Writer", "   "),
       "appActivity LibreOffice Writer sessionVisible 0.80"},
      {"application", app("Planner", "Week overview"), "appActivity Planner sessionVisible 0.80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaries(SourceAgnosticEvidenceProducer::produce({c.span})), std::vector<std::string>{c.expected});
  }
}

TEST(SourceAgnosticEvidenceProducer, WebRecordIdEndsInTheHostAndValueNamesIt) {
  RawActivitySpan web = workSpan("w", 0, 300, "firefox");
  web.urlLocal = "https://docs.example.org/wiki";
  std::vector<EvidenceRecord> records = SourceAgnosticEvidenceProducer::produce({web});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].evidenceId, "source_agnostic_evidence.v1:" + web.spanId + ":browserDomain:docs_example_org");
  EXPECT_EQ(records[0].sourceKey, "heuristic.browser_domain");
  EXPECT_EQ(records[0].observedAt, web.startAt);
  EXPECT_EQ(records[0].valueJson, R"({"category":"browser_domain","host":"docs.example.org",)"
                                  R"("subjectRef":"docs.example.org","appRef":"firefox","spanId":")" +
                                      web.spanId + R"("})");
  EXPECT_EQ(records[0].provenanceJson,
            R"({"ruleset":"source_agnostic_evidence.v1","spanId":")" + web.spanId +
                R"(","sourceEventStartId":"w","sourceEventEndId":"w-end","activityKind":"foreground",)"
                R"("suggestionPolicy":"normal","redactionPolicy":"none","privacyActions":[]})");
}

TEST(SourceAgnosticEvidenceProducer, RecordIdEndsInTheSubjectLowerCasedWithOtherRunsAsOneUnderscore) {
  const struct {
    const char* subject;
    const char* component;
  } cases[] = {
      {"My  Planner-2", "my_planner_2"},
      {"Ärzte Kalender", "rzte_kalender"},
      {"--Planner--", "planner"},
      {"***", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const RawActivitySpan span = app(c.subject, "Week overview");
    const std::vector<EvidenceRecord> records = SourceAgnosticEvidenceProducer::produce({span});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].evidenceId,
              "source_agnostic_evidence.v1:" + span.spanId + ":appActivity:" + std::string(c.component));
  }
}

TEST(SourceAgnosticEvidenceProducer, PrivacyAndBreakHints) {
  RawActivitySpan idle = spanOf("i", 0, 300, RawActivityKind::idle, std::nullopt);
  RawActivitySpan redacted = workSpan("r", 0, 300, "firefox");
  redacted.redactionPolicyApplied = RedactionPolicyApplied::titleRedacted;
  redacted.confidenceScore = 0.99;
  RawActivitySpan gap = spanOf("g", 0, 2000, RawActivityKind::unknown, std::nullopt);
  gap.appNameDisplay = "Capture gap";
  gap.suggestionPolicy = SuggestionPolicy::neverSuggest;
  gap.matchedPrivacyActions = {PrivacyRuleAction::neverShowInSuggestions};
  gap.confidenceScore = 0.2;
  RawActivitySpan privateBreak = spanOf("p", 0, 300, RawActivityKind::private_, std::nullopt);
  privateBreak.matchedPrivacyActions = {PrivacyRuleAction::countAsBreak};
  struct Case {
    const char* name;
    RawActivitySpan span;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"idle", idle, {"breakHint idle_break sessionVisible 0.80"}},
      {"redacted", redacted, {"privacyHint redacted_activity localOnly 0.95"}},
      {"capture gap", gap, {"privacyHint suppressed_activity localOnly 0.20"}},
      {"private break", privateBreak, {"breakHint local_only_break localOnly 0.80", "privacyHint private_activity localOnly 0.80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaries(SourceAgnosticEvidenceProducer::produce({c.span})), c.expected);
  }
  Json idleValue = Json::parse(SourceAgnosticEvidenceProducer::produce({idle})[0].valueJson);
  EXPECT_EQ(idleValue.at("reason"), "idle");
  EXPECT_EQ(idleValue.at("privacyScope"), "session_visible");
}

TEST(SourceAgnosticEvidenceProducer, RecordsAreSortedByTimeThenId) {
  std::vector<RawActivitySpan> spans = {workSpan("b", 300, 600, "Planner"), workSpan("a", 0, 300, "Planner"),
                                        spanOf("c", 0, 300, RawActivityKind::idle, std::nullopt)};
  std::vector<EvidenceRecord> records = SourceAgnosticEvidenceProducer::produce(spans);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].subjectRef, "Planner");
  EXPECT_EQ(records[1].subjectRef, "idle_break");
  EXPECT_EQ(records[2].observedAt, at(300));
  EXPECT_EQ(records, SourceAgnosticEvidenceProducer::produce(spans));
}

// A day classifies each subject once; a subject that differs in any field
// the classification reads (absent against empty, another URL, another
// kind) must not take another's record, and each record names its own span.
TEST(SourceAgnosticEvidenceProducer, EachSpanOfADayGetsTheRecordsItGetsAlone) {
  std::vector<RawActivitySpan> subjects;
  subjects.push_back(workSpan("editor", 0, 0, "kate"));
  RawActivitySpan emptyApp = app("kate", std::string("notes.md"));
  emptyApp.appId = "";
  subjects.push_back(emptyApp);
  subjects.push_back(app("kate", std::string("notes.md")));
  RawActivitySpan web = workSpan("web", 0, 0, "firefox");
  web.urlLocal = "https://docs.example.org/a";
  subjects.push_back(web);
  web.urlLocal = "https://tracker.example.org/a";
  subjects.push_back(web);
  RawActivitySpan shell = app("Konsole", std::string("make test"));
  subjects.push_back(shell);
  shell.activityKind = RawActivityKind::system;
  subjects.push_back(shell);
  std::vector<RawActivitySpan> day;
  for (int i = 0; i < 40; ++i) {
    RawActivitySpan span = subjects[static_cast<std::size_t>(i * 3 % 7)];
    span.spanId = "span-" + std::to_string(i);
    span.startAt = at(i * 60);
    span.endAt = at(i * 60 + 60);
    day.push_back(span);
  }
  const std::vector<EvidenceRecord> together = SourceAgnosticEvidenceProducer::produce(day);
  std::vector<EvidenceRecord> alone;
  for (const RawActivitySpan& span : day) {
    for (EvidenceRecord& record : SourceAgnosticEvidenceProducer::produce(std::vector<RawActivitySpan>{span})) {
      alone.push_back(std::move(record));
    }
  }
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace qv::tracking
