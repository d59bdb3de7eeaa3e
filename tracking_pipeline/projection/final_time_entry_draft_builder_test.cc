#include "tracking_pipeline/projection/final_time_entry_draft_builder.h"

#include <gtest/gtest.h>

#include "tracking_pipeline/projection/projection_test_support.h"

namespace qv::tracking {
namespace {

using namespace test;

DerivedActivitySession session(std::string type, std::int64_t seconds, double confidence = 0.8) {
  DerivedActivitySession s;
  s.sessionId = "raw_sessionization.v6:" + type + ":x:y";
  s.startAt = at(0);
  s.endAt = at(seconds);
  s.durationSeconds = seconds;
  s.sessionType = std::move(type);
  s.primaryAppId = "org.kde.kate.desktop";
  s.supportingEvidenceSummary = "app";
  s.confidenceScore = confidence;
  s.boundaryReasonStart = "start_of_timeline";
  s.boundaryReasonEnd = "incompatible_activity";
  s.mergeStrategy = "none";
  s.reviewState = "suggested";
  s.provenanceJson = R"({"openSourceSpanIds":[]})";
  return s;
}

std::vector<FinalTimeEntryDraft> build(const std::vector<DerivedActivitySession>& sessions,
                                       FinalTimeEntryDraftBuilderConfig config = {}) {
  return FinalTimeEntryDraftBuilder(config).build(sessions).drafts();
}

TEST(FinalTimeEntryDraftBuilder, OnlyWorkSessionsOfTheActionableLengthYieldDrafts) {
  for (const char* type : {"break", "private", "uncertain"}) {
    EXPECT_TRUE(build({session(type, 3600)}).empty()) << type;
  }
  EXPECT_TRUE(build({session("work", 179)}).empty());
  std::vector<FinalTimeEntryDraft> drafts = build({session("work", 180), session("work", 600)});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].anomalyFlags, TextSet{"short_duration"});
  EXPECT_TRUE(drafts[1].anomalyFlags.empty());
  EXPECT_EQ(drafts[0].status, FinalTimeEntryStatus::draft);
}

TEST(FinalTimeEntryDraftBuilder, ConfidenceBelowPointEightIsLow) {
  EXPECT_TRUE(build({session("work", 900, 0.8)})[0].anomalyFlags.empty());
  EXPECT_EQ(build({session("work", 900, 0.79)})[0].anomalyFlags, TextSet{"low_confidence"});
}

TEST(FinalTimeEntryDraftBuilder, OnlyASessionEndingTheTimelineAtAnOpenSpanIsOpen) {
  DerivedActivitySession open = session("work", 900);
  open.boundaryReasonEnd = "end_of_timeline";
  open.provenanceJson = R"({"openSourceSpanIds":["raw_span_projection.v26:a:open"]})";
  EXPECT_EQ(build({open})[0].anomalyFlags, TextSet{"open_session"});

  DerivedActivitySession closed = open;
  closed.provenanceJson = R"({"openSourceSpanIds":[]})";
  EXPECT_TRUE(build({closed})[0].anomalyFlags.empty());
  DerivedActivitySession unreadable = open;
  unreadable.provenanceJson = "not json";
  EXPECT_TRUE(build({unreadable})[0].anomalyFlags.empty());
}

TEST(FinalTimeEntryDraftBuilder, TaskKeyFollowsTheProjectHint) {
  struct Case {
    std::optional<std::string> hint;
    std::optional<std::string> taskKey;
    std::optional<std::string> projectId;
  };
  std::vector<Case> cases = {
      {"ticket:qv-12", "QV-12", std::nullopt},
      {"domain:www.docs.example.co.uk", "Co", std::nullopt},
      {"domain:www.example.org", "Example", std::nullopt},
      {"document:quarterly_plan.odt", "Quarterly Plan", std::nullopt},
      {"repo:acme/ui-kit", "Acme UI Kit", std::nullopt},
      {"app:code", "VS Code", std::nullopt},
      {"ticket:", "ticket:", std::nullopt},
      {":x", ":x", std::nullopt},
      {"Payroll", "Payroll", "Payroll"},
      {"site:  ", "site:", std::nullopt},
      {std::nullopt, "Kate", std::nullopt},
      {"  ", "Kate", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint.value_or("(none)"));
    DerivedActivitySession s = session("work", 900);
    s.projectHint = c.hint;
    FinalTimeEntryDraft draft = build({s})[0];
    EXPECT_EQ(draft.taskKey, c.taskKey);
    EXPECT_EQ(draft.projectId, c.projectId);
  }
}

TEST(FinalTimeEntryDraftBuilder, ApplicationTaskKeys) {
  struct Case {
    std::optional<std::string> app;
    std::optional<std::string> key;
  };
  std::vector<Case> cases = {
      {"org.kde.konsole.desktop", "Konsole"},
      {"code", "VS Code"},
      {"Visual Studio Code | main.cc", "VS Code"},
      {"jetbrains-idea-ce", "IntelliJ"},
      {"org.mozilla.firefox", "Firefox"},
      {"com.example.ui_designer.APP", "UI Designer"},
      {"Setup.EXE", "Setup"},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app.value_or("(none)"));
    EXPECT_EQ(appTaskKey(c.app), c.key);
  }
}

TEST(FinalTimeEntryDraftBuilder, DescriptionFromTopicThenApplicationAndEvidence) {
  struct Case {
    std::optional<std::string> topic, app, evidence;
    std::string description;
  };
  std::vector<Case> cases = {
      {" Release notes ", "kate", "app", "Release notes"},
      {std::nullopt, "kate", "app, browser", "Review work in kate (app, browser)"},
      {std::nullopt, "kate", std::nullopt, "Review work in kate"},
      {std::nullopt, " ", "browser", "Review work from browser"},
      {std::nullopt, std::nullopt, std::nullopt, "Review local work session"},
  };
  for (const Case& c : cases) {
    DerivedActivitySession s = session("work", 900);
    s.topicHint = c.topic;
    s.primaryAppId = c.app;
    s.supportingEvidenceSummary = c.evidence;
    EXPECT_EQ(build({s})[0].description, c.description);
  }
}

TEST(FinalTimeEntryDraftBuilder, IdAndProvenanceAreStableAndSayWhereValuesCameFrom) {
  DerivedActivitySession s = session("work", 900, 0.5);
  s.projectHint = "ticket:QV 1";
  std::vector<FinalTimeEntryDraft> first = build({s});
  EXPECT_EQ(first, build({s}));
  const FinalTimeEntryDraft& d = first[0];
  EXPECT_EQ(d.entryId, "final_time_entry_draft.v1:raw_sessionization.v6:work:x:y:ticket_QV_1:_:"
                       "Review_work_in_org.kde.kate.desktop_(app):" +
                           std::to_string(at(0).micros()) + ":" + std::to_string(at(900).micros()));
  EXPECT_EQ(d.localProvenance,
            R"j({"ruleset":"final_time_entry_draft.v1","sourceSessionId":"raw_sessionization.v6:work:x:y",)j"
            R"j("sourceSessionType":"work","sourceSessionStartAt":"2026-01-01T09:00:00.000Z",)j"
            R"j("sourceSessionEndAt":"2026-01-01T09:15:00.000Z","sourceSessionDurationSeconds":900,)j"
            R"j("sourceSessionConfidenceScore":0.5,"sourceSessionProjectHint":"ticket:QV 1","sourceSessionTaskHint":null,)j"
            R"j("sourceSessionTopicHint":null,"sourceSessionPrimaryAppId":"org.kde.kate.desktop",)j"
            R"j("sourceSessionEvidenceSummary":"app","sourceSessionBoundaryReasonStart":"start_of_timeline",)j"
            R"j("sourceSessionBoundaryReasonEnd":"incompatible_activity","sourceSessionMergeStrategy":"none",)j"
            R"j("draftConfig":{"minimumActionableSeconds":180,"minimumUsefulSeconds":600,"includeOpenSessions":true},)j"
            R"j("inferredTaskKey":"QV 1","description":"Review work in org.kde.kate.desktop (app)",)j"
            R"j("anomalyFlags":["low_confidence"],"sourceSessionProvenance":"{\"openSourceSpanIds\":[]}"})j");
}

TEST(FinalTimeEntryDraftBuilder, DraftsFollowSessionStartOrder) {
  DerivedActivitySession late = session("work", 900);
  late.sessionId = "raw_sessionization.v6:work:late";
  late.startAt = at(100);
  late.endAt = at(1000);
  DerivedActivitySession early = session("work", 900);
  std::vector<FinalTimeEntryDraft> drafts = build({late, early});
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].sessionId, early.sessionId);
}

TEST(FinalTimeEntryDraftBuilder, RefusesConfigsOutsideTheirRanges) {
  using std::chrono::seconds;
  EXPECT_THROW(FinalTimeEntryDraftBuilder({.minimumActionableDuration = seconds(0)}), ArgumentError);
  EXPECT_THROW(FinalTimeEntryDraftBuilder({.minimumActionableDuration = seconds(700), .minimumUsefulDuration = seconds(600)}),
               ArgumentError);
}

}  // namespace
}  // namespace qv::tracking
