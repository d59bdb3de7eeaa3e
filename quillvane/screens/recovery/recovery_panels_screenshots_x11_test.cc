// Screenshots of the recovery panels as the display shows them, in both
// themes, each reached through the pointer and with its texts checked and
// shown whole first: build-test/screenshots/recovery-*.png.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/local_only_completion_panel.h"
#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"
#include "quillvane/screens/recovery/personal_identity_ownership_mutation_panel.h"
#include "quillvane/screens/recovery/personal_recovery_inspection_panel.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"

namespace qv::recovery_screens {
namespace {

using namespace test;

class Rollback : public recovery::PersonalRecoveryRollbackOrchestrator {
 public:
  Task<std::optional<journals::PersonalRecoveryRollbackJournal>> readJournal() override {
    co_return journal;
  }
  Task<recovery::PersonalRecoveryRollbackPreview> preview() override {
    recovery::PersonalRecoveryRollbackPreview preview;
    preview.conflictingRecordIds = {"7f3c2a10-epoch", "91d0be42-epoch"};
    co_return preview;
  }
  Task<void> runOrResume(recovery::PersonalRecoveryRollbackRequest) override {
    journal = journals::PersonalRecoveryRollbackJournal();
    journal->phase = journals::PersonalRecoveryRollbackPhase::holdPrepared;
    throw std::runtime_error("connection reset");
    co_return;
  }
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
};

class Completion : public recovery::PersonalRecoveryLocalOnlyCompletion {
 public:
  Task<bool> isEligible() override { co_return true; }
  Task<bool> isReadyToComplete() override { co_return true; }
  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override {
    co_return std::nullopt;
  }
  Task<void> complete() override { co_return; }
};

class RecoveryScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Without a window manager a shown window does not always grow with its
  // content: each shot takes the panel, as it is, to a window of its own.
  void shoot(PanelWindow& from, Gtk::Widget& content, ThemeMode mode, const std::string& name, const char* suffix) {
    SCOPED_TRACE(name);
    from.release(content);
    {
      PanelWindow shot(/*fitted=*/true);
      shot.setTheme(mode);
      shot.hold(content);
      ASSERT_TRUE(testing::runUntil([&] { return content.get_allocated_width() > 1; }));
      testing::waitForFrames(content, 2);
      // Height for width may ask a pixel more once the window has its width.
      int x = 0;
      int bottom = 0;
      ASSERT_TRUE(content.translate_coordinates(shot.window(), 0, content.get_allocated_height(), x, bottom));
      const int needed = bottom + 16;
      if (shot.window().get_allocated_height() < needed) {
        shot.window().resize(shot.window().get_allocated_width(), needed);
        ASSERT_TRUE(testing::runUntil([&] { return shot.window().get_allocated_height() >= needed; }));
      }
      testing::waitForFrames(content, 2);
      expectTextsWhole(content);
      snap(shot.window(), "recovery-" + name + "-" + suffix);
      shot.release(content);
    }
    from.hold(content);
  }
};

TEST_F(RecoveryScreenshots, InspectionBeforeAndAfterStaging) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    PanelWindow window;
    window.setTheme(mode);
    int stagings = 0;
    PersonalRecoveryInspectionPanelServices services;
    services.inspect = []() -> Task<recovery::PersonalRecoveryComparison> { co_return comparisonOf(agreeingServer()); };
    services.stageExistingCandidate = [&stagings]() -> Task<recovery::PersonalRecoveryOperationStatus> {
      ++stagings;
      co_return operationStatus("candidate_staged", 5);
    };
    services.historyResolutionPanel = [] {
      auto label = std::make_unique<Gtk::Label>("Personal history resolution");
      label->set_xalign(0);
      return std::unique_ptr<Gtk::Widget>(std::move(label));
    };
    PersonalRecoveryInspectionPanel panel(services);
    window.hold(panel);
    click(panel.inspectButton());
    ASSERT_TRUE(testing::runUntil([&] { return shows(panel.stageButton()); }));
    EXPECT_EQ(textOf(panel.countsBlock()),
              "Outcome: compatible\nServer Personal records: 3 (tombstones: 1)\nTeam workspaces affected: 2");
    shoot(window, panel, mode, "inspection", suffix);

    click(*panel.stageButton());
    ASSERT_TRUE(testing::runUntil([&] { return stagings == 1 && shows(panel.operationBlock()); }));
    EXPECT_EQ(textOf(panel.operationBlock()).substr(0, 33), "Operation state: candidate_staged");
    EXPECT_TRUE(shows(panel.historyResolution()));
    shoot(window, panel, mode, "inspection-staged", suffix);
  }
}

TEST_F(RecoveryScreenshots, RollbackPreviewConfirmationAndPause) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    PanelWindow window;
    window.setTheme(mode);
    auto rollback = std::make_shared<Rollback>();
    PersonalRecoveryRollbackPanel panel(rollback);
    window.hold(panel);
    click(panel.checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.conflictFields().size() == 2u && !panel.busy(); }));
    EXPECT_EQ(textOf(panel.previewLine()),
              "Candidate and server history will be preserved through loss-safe history resolution.");
    shoot(window, panel, mode, "rollback", suffix);

    // Both conflicts chosen with the pointer: open, pick the first entry.
    for (const auto& field : panel.conflictFields()) {
      click(*field);
      ASSERT_TRUE(testing::runUntil([&] { return field->property_popup_shown().get_value(); }));
      AtkObject* popup = gtk_combo_box_get_popup_accessible(GTK_COMBO_BOX(field->gobj()));
      auto* menu = dynamic_cast<Gtk::Container*>(Glib::wrap(gtk_accessible_get_widget(GTK_ACCESSIBLE(popup))));
      ASSERT_NE(menu, nullptr);
      click(*menu->get_children().front());
      ASSERT_TRUE(testing::runUntil([&] { return field->get_active_id() == "local"; }));
      ASSERT_TRUE(testing::runUntil([&] { return !field->property_popup_shown().get_value(); }));
    }
    click(*panel.rollbackButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
    RecoveryConfirmDialog& confirm = *panel.confirmation();
    EXPECT_EQ(confirm.titleLabel().get_text(), kRollbackConfirmTitle);
    EXPECT_EQ(confirm.textLabel().get_text(), kRollbackConfirmText);
    testing::waitForFrames(confirm.dialog(), 2);
    expectTextsWhole(confirm.dialog());
    snap(confirm.dialog(), std::string("recovery-rollback-confirm-") + suffix);

    click(confirm.confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return textOf(panel.messageLabel()) == kRollbackPaused; }));
    // The window the dialog stood over takes no clicks without a window
    // manager: the panel, as it is, moves to a window of its own.
    window.release(panel);
    PanelWindow paused;
    paused.setTheme(mode);
    paused.hold(panel);
    EXPECT_FALSE(panel.technicalDetails()->get_expanded()) << "collapsed at first";
    click(*panel.technicalDetails()->get_label_widget());
    ASSERT_TRUE(testing::runUntil([&] {
      return panel.technicalDetails()->get_expanded() && panel.technicalText()->get_allocated_width() > 1;
    })) << "expanded " << panel.technicalDetails()->get_expanded();
    EXPECT_EQ(textOf(panel.technicalText()),
              "Saved rollback phase: hold_prepared\nJournal parse valid: true\nException type: runtime_error");
    shoot(paused, panel, mode, "rollback-paused", suffix);
    paused.release(panel);
  }
}

TEST_F(RecoveryScreenshots, LocalOnlyCompletionAfterItsRun) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    PanelWindow window;
    window.setTheme(mode);
    LocalOnlyCompletionPanel panel(std::make_shared<Completion>());
    window.hold(panel);
    ASSERT_TRUE(testing::runUntil([&] { return shows(&panel.completeButton()); }));
    click(panel.completeButton());
    ASSERT_TRUE(testing::runUntil([&] { return textOf(panel.messageLabel()) == kLocalOnlyCompleted; }));
    EXPECT_EQ(panel.explanationLabel().get_text(), kLocalOnlyExplanation);
    shoot(window, panel, mode, "local-only", suffix);
  }
}

TEST_F(RecoveryScreenshots, IdentityRepairListAndConfirmation) {
  using Row = qv::test::FakeBackend::IdentityAliasRow;
  const std::vector<std::string> candidates = {"u1", "u2"};
  const std::map<std::string, Row> rows = {{"u1", Row{.assignment = "unassigned"}},
                                           {"u2", Row{.assignment = "unassigned"}}};
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    PanelWindow window;
    window.setTheme(mode);
    bool resumed = false;
    std::vector<std::string> binds;
    PersonalIdentityOwnershipMutationPanelServices services;
    services.inspect = [&]() -> Task<recovery::PersonalIdentityOwnershipPreflightComparison> {
      co_return recovery::comparePersonalIdentityOwnership(
          recovery::PersonalIdentityOwnershipServerSnapshot::fromJson(
              qv::test::FakeBackend::identityPreflightDocument(kPrincipal, candidates, rows), candidates, kPrincipal),
          candidates, {});
    };
    services.resumeSafely = [&]() -> Task<void> {
      resumed = true;
      throw recovery::PersonalIdentityOwnershipMutationException("identity_ownership_request_not_found",
                                                                 "No identity repair is pending.", false);
      co_return;
    };
    services.bindConfirmedAlias = [&](std::string aliasId) -> Task<void> {
      binds.push_back(aliasId);
      co_return;
    };
    PersonalIdentityOwnershipMutationPanel panel(services);
    window.hold(panel);
    ASSERT_TRUE(testing::runUntil([&] { return panel.resumed(); }));
    EXPECT_TRUE(resumed);
    click(panel.checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.reviewButtons().size() == 2u && !panel.busy(); }));
    EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
    EXPECT_EQ(panel.reviewButtons()[1]->get_label(), "Review \u201Cu2\u201D");
    shoot(window, panel, mode, "identity-repair", suffix);

    click(*panel.reviewButtons()[0]);
    ASSERT_TRUE(testing::runUntil([&] { return panel.confirmDialog() && panel.confirmDialog()->dialog().get_mapped(); }));
    RecoveryConfirmDialog& confirm = *panel.confirmDialog();
    EXPECT_EQ(confirm.titleLabel().get_text(), kIdentityConfirmTitle);
    EXPECT_EQ(confirm.textLabel().get_text(), identityConfirmText("u1"));
    testing::waitForFrames(confirm.dialog(), 2);
    expectTextsWhole(confirm.dialog());
    snap(confirm.dialog(), std::string("recovery-identity-confirm-") + suffix);
    click(confirm.confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return textOf(panel.messageLabel()) == kIdentityVerified; }));
    EXPECT_EQ(binds, (std::vector<std::string>{"u1"}));
    window.release(panel);
  }
}

constexpr std::pair<ThemeMode, const char*> kBothThemes[] = {{ThemeMode::light, "light"}, {ThemeMode::dark, "dark"}};

TEST_F(RecoveryScreenshots, HistoryDraftConflictsAndResolvedWithItsCompletion) {
  using Mode = recovery::PersonalRecoveryResolutionMode;
  using Kind = recovery::PersonalHistoryRecordClassification;
  for (auto [mode, suffix] : kBothThemes) {
    PanelWindow window;
    window.setTheme(mode);
    auto service = std::make_shared<ScriptedResolution>();
    service->draft.emplace(draftWith(
        {Mode::merge, Mode::adoptServer},
        {{"7f3c2a10-epoch", Kind::changedOnBoth, "Quarterly planning <draft> & review", "Quarterly planning"},
         {"91d0be42-epoch", Kind::tombstoneConflict, "Client call", "Client call", true}},
        {Kind::localOnly, Kind::localOnly, Kind::serverChanged, Kind::localChanged}));
    service->finalized = storedArtifact(6, 1);
    auto completion = std::make_shared<ScriptedCompletion>();
    PersonalRecoveryHistoryResolutionPanelServices services;
    services.controller = [service] { return service; };
    services.completionPanel = [completion] {
      return std::make_unique<PersonalRecoveryCompletionPanel>([completion] { return completion; });
    };
    PersonalRecoveryHistoryResolutionPanel panel(std::move(services));
    window.hold(panel);
    click(panel.resolveButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.modeRadios().size() == 2u && !panel.controller().inspecting(); }));
    // The draft with the adopt mode chosen: no conflict cards.
    click(*panel.modeRadios()[1]);
    ASSERT_TRUE(testing::runUntil([&] { return panel.conflictCards().empty(); }));
    EXPECT_EQ(textOf(panel.countsLabel()), "Local-only: 2 \u00b7 Server-only: 0\nOne-sided changes: 2 \u00b7 Conflicts: 2");
    shoot(window, panel, mode, "history-draft", suffix);

    click(*panel.modeRadios()[0]);
    ASSERT_TRUE(testing::runUntil([&] { return panel.conflictCards().size() == 2u; }));
    click(panel.conflictCards()[0]->localRadio());
    ASSERT_TRUE(testing::runUntil([&] { return panel.conflictCards()[0]->localRadio().get_active(); }));
    EXPECT_EQ(textOf(panel.conflictCards()[0]->sideLabels(PersonalRecoveryConflictChoice::local)[1]),
              "Quarterly planning <draft> & review");
    shoot(window, panel, mode, "history-conflicts", suffix);

    click(panel.conflictCards()[1]->serverRadio());
    ASSERT_TRUE(testing::runUntil([&] { return panel.finalizeButton()->get_sensitive(); }));
    click(*panel.finalizeButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
    click(panel.confirmation()->confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.resolvedHeading() != nullptr; }));
    EXPECT_EQ(textOf(panel.resolvedCounts()),
              "6 records (1 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
    window.release(panel);
    PanelWindow resolved;
    resolved.setTheme(mode);
    resolved.hold(panel);
    shoot(resolved, panel, mode, "history-resolved", suffix);
    resolved.release(panel);
  }
}

TEST_F(RecoveryScreenshots, CompletionResumingAndItsResult) {
  for (auto [mode, suffix] : kBothThemes) {
    PanelWindow window;
    window.setTheme(mode);
    auto completion = std::make_shared<ScriptedCompletion>();
    completion->journal = completionJournal(journals::PersonalRecoveryCompletionPhase::localAdopted,
                                            recovery::PersonalRecoverySyncSelection::http);
    completion->runFailure = [] {
      throw recovery::PersonalRecoveryCompletionException(
          "sync_restore_incomplete", "Sync restore failed (503). Recovery will resume safely.");
    };
    completion->result.syncSelection = recovery::PersonalRecoverySyncSelection::http;
    completion->result.teamGrantOutcomes = {{"ws-design", "verified"}, {"ws-ops", "requires_admin"}};
    PersonalRecoveryCompletionPanel panel([completion] { return completion; });
    window.hold(panel);
    ASSERT_TRUE(testing::runUntil([&] { return panel.resumeStatusLabel() != nullptr; }));
    click(*panel.completeButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
    click(panel.confirmation()->confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.diagnosticCard() != nullptr && !panel.controller().busy(); }));
    window.release(panel);
    PanelWindow failed;
    failed.setTheme(mode);
    failed.hold(panel);
    EXPECT_EQ(textOf(panel.messageLabel()), "Sync restore failed (503). Recovery will resume safely.");
    shoot(failed, panel, mode, "completion", suffix);

    completion->runFailure = nullptr;
    click(*panel.completeButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.confirmation() && panel.confirmation()->dialog().get_mapped(); }));
    click(panel.confirmation()->confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.resultLabels().size() == 4u && !panel.controller().busy(); }));
    failed.release(panel);
    PanelWindow done;
    done.setTheme(mode);
    done.hold(panel);
    shoot(done, panel, mode, "completion-result", suffix);
    done.release(panel);
  }
}

class PreviewRollback : public recovery::PersonalRecoveryRollbackOrchestrator {
 public:
  Task<std::optional<journals::PersonalRecoveryRollbackJournal>> readJournal() override { co_return journal; }
  Task<recovery::PersonalRecoveryRollbackPreview> preview() override {
    if (refuse) throw recovery::PersonalRecoveryOperationException("missing_source_dek_material", "Missing.");
    recovery::PersonalRecoveryRollbackPreview preview;
    preview.restoresSourceDirectly = true;
    co_return preview;
  }
  Task<void> runOrResume(recovery::PersonalRecoveryRollbackRequest) override { co_return; }
  std::optional<journals::PersonalRecoveryRollbackJournal> journal;
  bool refuse = false;
};

TEST_F(RecoveryScreenshots, RollbackPreviewAndItsDetails) {
  for (auto [mode, suffix] : kBothThemes) {
    PanelWindow window;
    window.setTheme(mode);
    auto rollback = std::make_shared<PreviewRollback>();
    PersonalRecoveryRollbackPanel panel(rollback);
    window.hold(panel);
    click(panel.checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.previewLine() != nullptr && !panel.busy(); }));
    EXPECT_EQ(textOf(panel.previewLine()),
              "Source, candidate, and server history are unchanged; the verified source snapshot can be restored "
              "directly.");
    click(*panel.restoreHttpSyncBox());
    ASSERT_TRUE(testing::runUntil([&] { return panel.restoreHttpSync(); }));
    shoot(window, panel, mode, "rollback-preview", suffix);

    // A refused check: the eligibility diagnostic with its category line.
    rollback->refuse = true;
    click(panel.checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.diagnosticCard() != nullptr && !panel.busy(); }));
    EXPECT_EQ(textOf(panel.diagnosticLabel()), "PersonalRecoveryOperationException");
    ASSERT_NE(panel.diagnosticCard()->summaryLabel(), nullptr);
    EXPECT_EQ(textOf(panel.diagnosticCard()->summaryLabel()), "Required Personal key material is unavailable.");
    // Then a journaled rollback: the resume sentence and its technical details.
    rollback->refuse = false;
    journals::PersonalRecoveryRollbackJournal journal;
    journal.phase = journals::PersonalRecoveryRollbackPhase::holdPrepared;
    journal.syncSelection = "http";
    rollback->journal = journal;
    click(panel.checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.technicalDetails() != nullptr && !panel.busy(); }));
    click(*panel.technicalDetails()->get_label_widget());
    ASSERT_TRUE(testing::runUntil([&] {
      return panel.technicalDetails()->get_expanded() && panel.technicalText()->get_allocated_width() > 1;
    }));
    EXPECT_EQ(textOf(panel.messageLabel()), kRollbackResumeReady);
    EXPECT_EQ(textOf(panel.technicalText()), "Saved rollback phase: hold_prepared\nJournal parse valid: true");
    EXPECT_TRUE(panel.restoreHttpSync());
    shoot(window, panel, mode, "rollback-details", suffix);
  }
}

TEST_F(RecoveryScreenshots, DiagnosticCardWithItsCategoryLine) {
  for (auto [mode, suffix] : kBothThemes) {
    PanelWindow window;
    window.setTheme(mode);
    PersonalCryptoDiagnosticCard card(
        recovery::PersonalRecoveryOperationException("missing_umk", "Missing.").diagnostic(), true);
    window.hold(card);
    ASSERT_NE(card.summaryLabel(), nullptr);
    EXPECT_EQ(textOf(card.summaryLabel()), "Required Personal key material is unavailable.");
    EXPECT_EQ(textOf(&card.actionLabel()),
              "Restore or unlock existing key material, then retry. If no usable copy survives, the affected data may "
              "be unrecoverable.");
    shoot(window, card, mode, "diagnostic-card", suffix);
  }
}

}  // namespace
}  // namespace qv::recovery_screens
