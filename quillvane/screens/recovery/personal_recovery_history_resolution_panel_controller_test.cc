// The history resolution panel's steps without a display, over a scripted
// resolution controller: what is preselected and offered, when finalizing
// may start, what each failure leaves, and that a gone panel changes nothing.
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel_controller.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/detach.h"
#include "base/async/glib_scheduler.h"
#include "base/async/run.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using recovery::PersonalCryptoDiagnosticAction;
using recovery::PersonalCryptoDiagnosticCategory;
using recovery::PersonalRecoveryHistorySnapshotException;
using recovery::PersonalRecoveryResolutionException;
using Mode = PersonalRecoveryResolutionMode;
using Kind = PersonalHistoryRecordClassification;

// Runs the loop until `done` holds or nothing is left to run.
bool settleUntil(const std::function<bool()>& done) {
  ScopedScheduler use(GlibScheduler::instance());
  for (int i = 0; i < 100000 && !done(); ++i) {
    if (!g_main_context_iteration(nullptr, FALSE) && done()) break;
  }
  return done();
}

class HistoryResolutionPanel : public ::testing::Test {
 protected:
  PersonalRecoveryHistoryResolutionPanelController& panel() {
    if (!panel_) {
      panel_ = std::make_unique<PersonalRecoveryHistoryResolutionPanelController>(
          [this] { return service_; }, confirmation_.confirmer());
      panel_->setOnChanged([this] { ++changes_; });
    }
    return *panel_;
  }
  void inspect() { runTask(panel().inspect()); }
  void inspectDraft(PersonalRecoveryResolutionDraft draft) {
    service_->draft.emplace(std::move(draft));
    inspect();
  }
  void finalize() { runTask(panel().finalize()); }

  std::shared_ptr<ScriptedResolution> service_ = std::make_shared<ScriptedResolution>();
  ScriptedConfirmation confirmation_;
  std::unique_ptr<PersonalRecoveryHistoryResolutionPanelController> panel_;
  int changes_ = 0;
};

TEST_F(HistoryResolutionPanel, TheOfferedModesDecideThePreselectionAndTheFinalizeButton) {
  struct Case {
    const char* name;
    std::vector<Mode> offered;
    std::vector<ConflictSpec> conflicts;
    std::vector<Mode> listed;
    std::optional<Mode> preselected;
    bool finalizeEnabled;
  };
  const Case cases[] = {
      {"only automatic", {Mode::automaticEqual}, {}, {Mode::automaticEqual}, Mode::automaticEqual, true},
      {"merge over adopt",
       {Mode::adoptServer, Mode::merge},
       {{"a"}, {"b"}},
       {Mode::merge, Mode::adoptServer},
       Mode::merge,
       false},
      {"adopt alone", {Mode::adoptLocal}, {}, {Mode::adoptLocal}, std::nullopt, false},
      {"no mode", {}, {{"a"}}, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    inspectDraft(draftWith(c.offered, c.conflicts));
    ASSERT_TRUE(panel().draft());
    EXPECT_EQ(panel().orderedModes(), c.listed);
    EXPECT_EQ(panel().mode(), c.preselected);
    EXPECT_EQ(panel().finalizeEnabled(), c.finalizeEnabled);
    EXPECT_FALSE(panel().inspecting());
    EXPECT_FALSE(panel().error());
  }
}

TEST_F(HistoryResolutionPanel, MergeWaitsForEveryConflictAndAnAdoptModeEmptiesTheChoices) {
  inspectDraft(draftWith({Mode::merge, Mode::adoptServer}, {{"a"}, {"b", Kind::tombstoneConflict}}));
  panel().chooseSide("a", PersonalRecoveryConflictChoice::server);
  EXPECT_FALSE(panel().choicesComplete());
  EXPECT_FALSE(panel().finalizeEnabled());
  panel().chooseSide("b", PersonalRecoveryConflictChoice::local);
  EXPECT_TRUE(panel().finalizeEnabled());

  panel().chooseMode(Mode::adoptServer);
  EXPECT_TRUE(panel().choices().empty());
  EXPECT_TRUE(panel().finalizeEnabled());
  panel().chooseSide("a", PersonalRecoveryConflictChoice::local);
  EXPECT_TRUE(panel().choices().empty()) << "no sides outside merge";
  panel().chooseMode(Mode::adoptLocal);
  EXPECT_EQ(panel().mode(), Mode::adoptServer) << "a mode the draft does not offer";
  panel().chooseMode(Mode::merge);
  EXPECT_FALSE(panel().finalizeEnabled()) << "the earlier sides are gone";
}

TEST_F(HistoryResolutionPanel, CountsComeFromTheComparisonInValueOrder) {
  const auto draft = draftWith({Mode::merge}, {{"c1"}, {"c2", Kind::tombstoneConflict}},
                               {Kind::localOnly, Kind::localOnly, Kind::serverChanged, Kind::localChanged});
  EXPECT_EQ(resolutionCountsText(draft.input().comparison),
            "Local-only: 2 \u00b7 Server-only: 0\nOne-sided changes: 2 \u00b7 Conflicts: 2");
  const std::vector<std::pair<std::string, int>> counts = {
      {"identical", 0},     {"server_only", 0},     {"local_only", 2},         {"server_changed", 1},
      {"local_changed", 1}, {"changed_on_both", 1}, {"tombstone_conflict", 1}};
  EXPECT_EQ(classificationCounts(draft.input().comparison), counts);
  EXPECT_EQ(resolutionCountsText(draftWith({}).input().comparison),
            "Local-only: 0 \u00b7 Server-only: 0\nOne-sided changes: 0 \u00b7 Conflicts: 0");
}

TEST_F(HistoryResolutionPanel, AProtectedResultIsReopenedBeforeAnyNewDraft) {
  inspectDraft(draftWith({Mode::automaticEqual}));
  service_->reopened = storedArtifact(3, 1);
  inspect();
  EXPECT_EQ(service_->inspections, 1) << "no second draft";
  EXPECT_FALSE(panel().draft());
  ASSERT_TRUE(panel().storedArtifact());
  EXPECT_EQ(resolvedCountsText(panel().storedArtifact()->receipt),
            "3 records (1 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
}

TEST_F(HistoryResolutionPanel, FinalizingAsksFirstAndSendsTheModeWithACopyOfTheChoices) {
  inspectDraft(draftWith({Mode::merge}, {{"a"}}));
  panel().chooseSide("a", PersonalRecoveryConflictChoice::server);
  service_->finalized = storedArtifact(2, 0);

  confirmation_.answer = false;
  finalize();
  ASSERT_EQ(confirmation_.asked.size(), 1u);
  EXPECT_EQ(confirmation_.asked[0].title, "Finalize resolved history?");
  EXPECT_EQ(confirmation_.asked[0].text, kHistoryFinalizeText);
  EXPECT_EQ(confirmation_.asked[0].cancelLabel, "Cancel");
  EXPECT_EQ(confirmation_.asked[0].confirmLabel, "Finalize history");
  EXPECT_TRUE(service_->requests.empty()) << "cancel changes nothing";
  EXPECT_TRUE(panel().draft());
  EXPECT_EQ(panel().choices().at("a"), PersonalRecoveryConflictChoice::server);

  confirmation_.answer = true;
  finalize();
  ASSERT_EQ(service_->requests.size(), 1u);
  EXPECT_EQ(service_->requests[0].mode, Mode::merge);
  EXPECT_EQ(service_->requests[0].conflictChoices.at("a"), PersonalRecoveryConflictChoice::server);
  EXPECT_FALSE(panel().draft());
  EXPECT_TRUE(panel().storedArtifact());
  EXPECT_FALSE(panel().finalizing());
}

TEST_F(HistoryResolutionPanel, EachFinalizeFailureShowsItsSentenceAndKeepsOrDropsTheDraft) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::string error;
    std::string origin;
    bool keepsDraft;
  };
  const Case cases[] = {
      {"resolution, stay",
       [] { throw PersonalRecoveryResolutionException("conflict_choice_required", "Choose a side.", false); },
       "Choose a side.", "desktop.personal_recovery.history_resolution.conflict_choice_required", true},
      {"resolution, return",
       [] { throw PersonalRecoveryResolutionException("history_changed", "Changed. Return to inspection.", true); },
       "Changed. Return to inspection.", "desktop.personal_recovery.history_resolution.history_changed", false},
      {"snapshot",
       [] { throw PersonalRecoveryHistorySnapshotException("snapshot_request_failed", "Snapshot failed (503)."); },
       "Snapshot failed (503).", "desktop.personal_recovery.history_snapshot.snapshot_request_failed", false},
      {"other", [] { throw std::runtime_error("disk full"); }, kHistoryFinalizeFailed, kHistoryUnknownOrigin, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    service_->finalizeFailure = c.failure;
    inspectDraft(draftWith({Mode::merge}, {{"a"}}));
    panel().chooseSide("a", PersonalRecoveryConflictChoice::local);
    finalize();
    EXPECT_EQ(panel().error(), c.error);
    ASSERT_TRUE(panel().diagnostic());
    EXPECT_EQ(panel().diagnostic()->origin(), c.origin);
    EXPECT_EQ(panel().draft().has_value(), c.keepsDraft);
    EXPECT_EQ(panel().choices().size(), c.keepsDraft ? 1u : 0u);
    EXPECT_EQ(panel().mode().has_value(), c.keepsDraft);
    EXPECT_FALSE(panel().finalizing());
    EXPECT_FALSE(panel().storedArtifact());
  }
  EXPECT_EQ(panel().diagnostic()->nextAction(), PersonalCryptoDiagnosticAction::seekOperatorHelp);
  EXPECT_EQ(panel().diagnostic()->category(), PersonalCryptoDiagnosticCategory::unknownFailClosed);
}

TEST_F(HistoryResolutionPanel, EachInspectFailureShowsItsSentenceWithItsDiagnostic) {
  struct Case {
    std::function<void()> failure;
    std::string error;
    std::string origin;
    PersonalCryptoDiagnosticAction action;
  };
  const Case cases[] = {
      {[] { throw PersonalRecoveryResolutionException("resolution_not_available", "Not available."); },
       "Not available.", "desktop.personal_recovery.history_resolution.resolution_not_available",
       PersonalCryptoDiagnosticAction::resumeRecovery},
      {[] { throw PersonalRecoveryHistorySnapshotException("snapshot_request_failed", "Snapshot failed (500)."); },
       "Snapshot failed (500).", "desktop.personal_recovery.history_snapshot.snapshot_request_failed",
       PersonalCryptoDiagnosticAction::retryInspection},
      {[] { throw std::logic_error("x"); }, kHistoryInspectFailed, kHistoryUnknownOrigin,
       PersonalCryptoDiagnosticAction::retryInspection},
  };
  for (const Case& c : cases) {
    panel_.reset();
    service_->inspectFailure = c.failure;
    inspect();
    EXPECT_EQ(panel().error(), c.error);
    ASSERT_TRUE(panel().diagnostic());
    EXPECT_EQ(panel().diagnostic()->origin(), c.origin);
    EXPECT_EQ(panel().diagnostic()->nextAction(), c.action);
    EXPECT_FALSE(panel().inspecting());
    EXPECT_FALSE(panel().draft());
  }
  service_->inspectFailure = nullptr;
  service_->draft.emplace(draftWith({Mode::automaticEqual}));
  inspect();
  EXPECT_FALSE(panel().error()) << "a new inspection clears the failure";
  EXPECT_FALSE(panel().diagnostic());
}

TEST_F(HistoryResolutionPanel, AbortDropsTheDraftWithoutCallingAnything) {
  panel().abort();
  EXPECT_FALSE(panel().notice()) << "nothing to abort";
  inspectDraft(draftWith({Mode::merge}, {{"a"}}));
  panel().chooseSide("a", PersonalRecoveryConflictChoice::local);
  const int reopens = service_->reopens;
  panel().abort();
  EXPECT_FALSE(panel().draft());
  EXPECT_TRUE(panel().choices().empty());
  EXPECT_FALSE(panel().mode());
  EXPECT_EQ(panel().notice(), kHistoryAborted);
  EXPECT_EQ(service_->reopens, reopens);
  EXPECT_EQ(service_->inspections, 1);
  EXPECT_TRUE(service_->requests.empty());
}

TEST_F(HistoryResolutionPanel, OneStepAtATimeAndNothingChangesOnceThePanelIsGone) {
  service_->hold = true;
  service_->draft.emplace(draftWith({Mode::automaticEqual}));
  {
    ScopedScheduler use(GlibScheduler::instance());
    detach(panel().inspect());
    detach(panel().inspect());
  }
  EXPECT_TRUE(panel().inspecting());
  EXPECT_FALSE(panel().inspectEnabled());
  EXPECT_EQ(service_->reopens, 1);
  const int before = changes_;
  panel_.reset();
  service_->release();
  ASSERT_TRUE(settleUntil([&] { return service_->resumed == 1; }));
  EXPECT_EQ(service_->inspections, 0) << "the gone panel asks for no draft";
  EXPECT_EQ(changes_, before);
}

}  // namespace
}  // namespace qv::recovery_screens
