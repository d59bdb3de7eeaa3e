// The history resolution and completion panels as a person meets them on a
// real X display, over a scripted resolution controller and a scripted
// completion orchestrator: xdotool presses the buttons, picks the radios and
// answers the dialogs; each effect is read back before the next step.
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/widgets/testing/x11_clipboard.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using journals::PersonalRecoveryCompletionPhase;
using recovery::PersonalRecoveryResolutionException;
using recovery::PersonalRecoverySyncSelection;
using Mode = PersonalRecoveryResolutionMode;
using Kind = PersonalHistoryRecordClassification;

constexpr char kMarkupTitle[] = "<b>Tea & cake</b> <span size='90000'>big</span>";

class HistoryResolutionView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  PersonalRecoveryHistoryResolutionPanel& open(bool withCompletion = true) {
    PersonalRecoveryHistoryResolutionPanelServices services;
    services.controller = [this] { return service_; };
    if (withCompletion) {
      services.completionPanel = [this] {
        return std::make_unique<PersonalRecoveryCompletionPanel>([this] { return completion_; });
      };
    }
    panel_ = std::make_unique<PersonalRecoveryHistoryResolutionPanel>(std::move(services));
    window_.hold(*panel_);
    return *panel_;
  }
  void resolve() {
    const int before = service_->reopens;
    click(panel_->resolveButton());
    ASSERT_TRUE(testing::runUntil([&] { return service_->reopens > before && !panel_->controller().inspecting(); }));
    testing::pumpEvents();
  }
  void pick(Gtk::RadioButton& radio) {
    click(radio);
    ASSERT_TRUE(testing::runUntil([&] { return radio.get_active(); }));
    testing::pumpEvents();
  }
  RecoveryConfirmDialog& openDialog(std::function<RecoveryConfirmDialog*()> dialog, Gtk::Button& button) {
    click(button);
    EXPECT_TRUE(testing::runUntil([&] { return dialog() != nullptr && dialog()->dialog().get_mapped(); }));
    testing::pumpEvents();
    return *dialog();
  }
  RecoveryConfirmDialog& askFinalize() {
    return openDialog([this] { return panel_->confirmation(); }, *panel_->finalizeButton());
  }
  // Escape over the dialog, with the pointer on it so it has the keyboard.
  void escape(RecoveryConfirmDialog& dialog) {
    click(dialog.textLabel());
    press("Escape");
    ASSERT_TRUE(testing::runUntil([&] { return shownDialog() == nullptr; }));
    testing::pumpEvents();
  }

  std::shared_ptr<ScriptedResolution> service_ = std::make_shared<ScriptedResolution>();
  std::shared_ptr<ScriptedCompletion> completion_ = std::make_shared<ScriptedCompletion>();
  PanelWindow window_;
  std::unique_ptr<PersonalRecoveryHistoryResolutionPanel> panel_;
};

TEST_F(HistoryResolutionView, MergeTakesASideForEveryConflictThenFinalizesAfterTheConfirmation) {
  service_->draft.emplace(draftWith({Mode::adoptServer, Mode::merge},
                                    {{"epoch-a", Kind::changedOnBoth, kMarkupTitle, "Server & co"},
                                     {"epoch-b", Kind::tombstoneConflict, "Kept", "Gone", true}},
                                    {Kind::localOnly, Kind::localOnly, Kind::serverChanged, Kind::localChanged}));
  service_->finalized = storedArtifact(6, 1);
  PersonalRecoveryHistoryResolutionPanel& panel = open();
  EXPECT_EQ(panel.abortButton(), nullptr) << "nothing before the first press";
  resolve();

  EXPECT_EQ(textOf(panel.countsLabel()), "Local-only: 2 \u00b7 Server-only: 0\nOne-sided changes: 2 \u00b7 Conflicts: 2");
  ASSERT_EQ(panel.modeRadios().size(), 2u);
  EXPECT_EQ(panel.modeRadios()[0]->get_label(), "Merge all non-conflicting changes");
  EXPECT_EQ(panel.modeRadios()[1]->get_label(), "Adopt server history (no unique local changes)");
  EXPECT_TRUE(panel.modeRadios()[0]->get_active()) << "merge preselected";
  ASSERT_EQ(panel.conflictCards().size(), 2u);
  ConflictChoiceCard& first = *panel.conflictCards()[0];
  EXPECT_EQ(first.heading().get_text(), "Changed on both devices");
  EXPECT_EQ(panel.conflictCards()[1]->heading().get_text(), "Deletion conflict");
  // A title from the history shows as typed and cannot restyle the panel.
  Gtk::Label* title = first.sideLabels(PersonalRecoveryConflictChoice::local)[1];
  EXPECT_EQ(std::string(title->get_text()), kMarkupTitle);
  EXPECT_FALSE(title->get_use_markup());
  EXPECT_EQ(std::string(title->get_layout()->get_text()), kMarkupTitle);
  EXPECT_EQ(textOf(panel.conflictCards()[1]->sideLabels(PersonalRecoveryConflictChoice::server)[0]),
            "Server \u00b7 deleted");
  ASSERT_NE(panel.finalizeButton(), nullptr);
  EXPECT_FALSE(panel.finalizeButton()->get_sensitive());

  pick(first.serverRadio());
  EXPECT_FALSE(panel.finalizeButton()->get_sensitive()) << "one conflict still open";
  pick(panel.conflictCards()[1]->localRadio());
  ASSERT_TRUE(testing::runUntil([&] { return panel.finalizeButton()->get_sensitive(); }));

  // The adopt mode empties the sides; back in merge they are asked again.
  pick(*panel.modeRadios()[1]);
  EXPECT_TRUE(panel.conflictCards().empty());
  EXPECT_TRUE(panel.controller().choices().empty());
  EXPECT_TRUE(panel.finalizeButton()->get_sensitive());
  pick(*panel.modeRadios()[0]);
  ASSERT_EQ(panel.conflictCards().size(), 2u);
  EXPECT_FALSE(panel.conflictCards()[0]->serverRadio().get_active());
  EXPECT_FALSE(panel.finalizeButton()->get_sensitive());
  pick(panel.conflictCards()[0]->localRadio());
  pick(panel.conflictCards()[1]->serverRadio());

  RecoveryConfirmDialog& asked = askFinalize();
  EXPECT_EQ(asked.titleLabel().get_text(), "Finalize resolved history?");
  EXPECT_EQ(asked.textLabel().get_text(), kHistoryFinalizeText);
  EXPECT_EQ(asked.confirmButton().get_label(), "Finalize history");
  escape(asked);
  EXPECT_TRUE(service_->requests.empty()) << "Escape cancels";
  RecoveryConfirmDialog& cancelled = askFinalize();
  click(cancelled.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return shownDialog() == nullptr; }));
  testing::pumpEvents();
  EXPECT_TRUE(service_->requests.empty());
  EXPECT_TRUE(panel.controller().draft());

  RecoveryConfirmDialog& confirmed = askFinalize();
  click(confirmed.confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.resolvedHeading() != nullptr; }));
  testing::pumpEvents();
  ASSERT_EQ(service_->requests.size(), 1u);
  EXPECT_EQ(service_->requests[0].mode, Mode::merge);
  EXPECT_EQ(service_->requests[0].conflictChoices.at("epoch-a"), PersonalRecoveryConflictChoice::local);
  EXPECT_EQ(service_->requests[0].conflictChoices.at("epoch-b"), PersonalRecoveryConflictChoice::server);
  EXPECT_EQ(textOf(panel.resolvedHeading()), kHistoryResolvedHeading);
  EXPECT_EQ(textOf(panel.resolvedCounts()),
            "6 records (1 tombstones). Server reconnection is not yet complete. Sync remains blocked.");
  EXPECT_TRUE(shows(panel.completionPanel()));
  EXPECT_EQ(panel.abortButton(), nullptr) << "the draft is gone";
}

TEST_F(HistoryResolutionView, OnlyAutomaticIsReadyAtOnceAndAbortDropsTheDraft) {
  service_->draft.emplace(draftWith({Mode::automaticEqual}));
  PersonalRecoveryHistoryResolutionPanel& panel = open();
  resolve();
  ASSERT_EQ(panel.modeRadios().size(), 1u);
  EXPECT_EQ(panel.modeRadios()[0]->get_label(), "Use the equal history automatically");
  EXPECT_TRUE(panel.modeRadios()[0]->get_active());
  ASSERT_NE(panel.finalizeButton(), nullptr);
  EXPECT_TRUE(panel.finalizeButton()->get_sensitive());

  click(*panel.abortButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel.noticeLabel() != nullptr; }));
  EXPECT_EQ(textOf(panel.noticeLabel()), kHistoryAborted);
  EXPECT_EQ(panel.abortButton(), nullptr);
  EXPECT_EQ(panel.finalizeButton(), nullptr);
  EXPECT_TRUE(service_->requests.empty());
}

TEST_F(HistoryResolutionView, NoModeLeavesOnlyAbortAndAFailureShowsItsCardWhoseCodeCopies) {
  service_->draft.emplace(draftWith({}, {{"epoch-a"}}));
  PersonalRecoveryHistoryResolutionPanel& panel = open();
  resolve();
  EXPECT_EQ(textOf(panel.onlyAbortLabel()), kHistoryOnlyAbort);
  EXPECT_TRUE(panel.modeRadios().empty());
  EXPECT_EQ(panel.finalizeButton(), nullptr);
  EXPECT_TRUE(shows(panel.abortButton()));

  service_->inspectFailure = [] {
    throw PersonalRecoveryResolutionException("history_changed", "History changed. Return to inspection.", true);
  };
  resolve();
  ASSERT_TRUE(shows(panel.errorLabel()));
  EXPECT_EQ(textOf(panel.errorLabel()), "History changed. Return to inspection.");
  PersonalCryptoDiagnosticCard* card = panel.diagnosticCard();
  ASSERT_TRUE(shows(card));
  EXPECT_EQ(card->summaryLabel(), nullptr) << "no category line here";
  const std::string code = card->diagnostic().supportCode();
  EXPECT_NE(code.find("origin=desktop.personal_recovery.history_resolution.history_changed"), std::string::npos);
  click(card->copyButton());
  EXPECT_EQ(testing::x11ClipboardText(), code);
}

TEST_F(HistoryResolutionView, AReopenedResultShowsTheCompletionPanelWhichResumesFromItsJournal) {
  service_->reopened = storedArtifact(2, 0);
  completion_->journal = completionJournal(PersonalRecoveryCompletionPhase::localAdopted,
                                           PersonalRecoverySyncSelection::http);
  PersonalRecoveryHistoryResolutionPanel& panel = open();
  resolve();
  EXPECT_EQ(service_->inspections, 0);
  auto* completion = dynamic_cast<PersonalRecoveryCompletionPanel*>(panel.completionPanel());
  ASSERT_NE(completion, nullptr);
  ASSERT_TRUE(testing::runUntil([&] { return completion->resumeStatusLabel() != nullptr; }));
  EXPECT_EQ(textOf(completion->resumeStatusLabel()), "Durable resume status: localAdopted");
  EXPECT_TRUE(completion->httpRadio().get_active());
  ASSERT_NE(completion->completeButton(), nullptr);
  EXPECT_TRUE(completion->completeButton()->get_sensitive());

  pick(completion->disabledRadio());
  EXPECT_EQ(completion->controller().selection(), PersonalRecoverySyncSelection::disabled);
  RecoveryConfirmDialog& asked =
      openDialog([&] { return completion->confirmation(); }, *completion->completeButton());
  EXPECT_EQ(asked.titleLabel().get_text(), "Complete Personal recovery?");
  EXPECT_EQ(asked.confirmButton().get_label(), "Continue forward");
  escape(asked);
  EXPECT_TRUE(completion_->runs.empty());

  completion_->hold = true;
  completion_->result.syncSelection = PersonalRecoverySyncSelection::disabled;
  completion_->result.teamGrantOutcomes = {{"ws-<1>", "verified"}};
  RecoveryConfirmDialog& again =
      openDialog([&] { return completion->confirmation(); }, *completion->completeButton());
  click(again.confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return completion->controller().busy(); }));
  EXPECT_EQ(completion->completeButton()->label().get_text(), "Completing recovery\u2026");
  EXPECT_FALSE(completion->completeButton()->get_sensitive());
  EXPECT_FALSE(completion->httpRadio().get_sensitive());
  completion_->release();
  ASSERT_TRUE(testing::runUntil([&] { return !completion->resultLabels().empty() && !completion->controller().busy(); }));
  testing::pumpEvents();
  ASSERT_EQ(completion_->runs.size(), 1u);
  EXPECT_EQ(completion_->runs[0].syncSelection, PersonalRecoverySyncSelection::disabled);
  std::vector<std::string> lines;
  for (const auto& label : completion->resultLabels()) lines.push_back(label->get_text());
  EXPECT_EQ(lines, (std::vector<std::string>{"Personal recovery is complete.", "Sync choice: disabled",
                                             "Team workspace ws-<1>: verified"}));
  EXPECT_EQ(completion->completeButton(), nullptr) << "only the outcome remains";
}

TEST_F(HistoryResolutionView, AnUpdateRequiredCompletionShowsItsSentenceWithoutACard) {
  completion_->journal = completionJournal(PersonalRecoveryCompletionPhase::serverCompleted,
                                           PersonalRecoverySyncSelection::http);
  completion_->runFailure = [] { throw SyncUpdateRequiredException(SyncEventSource::network, 99); };
  PersonalRecoveryCompletionPanel completion([this] { return completion_; });
  window_.hold(completion);
  ASSERT_TRUE(testing::runUntil([&] { return completion.resumeStatusLabel() != nullptr; }));
  RecoveryConfirmDialog& asked = openDialog([&] { return completion.confirmation(); }, *completion.completeButton());
  click(asked.confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return completion.messageLabel() != nullptr && !completion.controller().busy(); }));
  testing::pumpEvents();
  EXPECT_EQ(textOf(completion.messageLabel()), kCompletionPausedForUpdate);
  EXPECT_EQ(completion.diagnosticCard(), nullptr);
  EXPECT_TRUE(completion.completeButton()->get_sensitive()) << "pressing again resumes";
  window_.release(completion);
}

}  // namespace
}  // namespace qv::recovery_screens
