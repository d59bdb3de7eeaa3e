// The candidate resolution panel as a person meets it on a real X display:
// xdotool presses its buttons, types the other candidate's secret, picks
// conflict sources and ticks the confirmation; the coordinator's answers
// are scripted, with its own failures. Each effect is read back before the
// next step.
#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/testing/candidate_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using encryption_settings::test::typeInto;

constexpr char kSetChanged[] = "Competing recovery candidates changed. Inspect candidates again.";

class CandidatePanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  PersonalRecoveryCandidateResolutionPanel& open() {
    panel_ = std::make_unique<PersonalRecoveryCandidateResolutionPanel>(coordinator_);
    window_.hold(*panel_);
    testing::pumpEvents();
    return *panel_;
  }
  // Presses `button` and waits until the operation it started has ended.
  void pressAndSettle(Gtk::Widget* button) {
    ASSERT_NE(button, nullptr);
    const int before = coordinator_->calls();
    click(*button);
    ASSERT_TRUE(testing::runUntil([&] { return coordinator_->calls() > before && !panel_->busy(); }));
    testing::waitForFrames(*panel_, 2);
  }
  void inspect() { pressAndSettle(&panel_->inspectButton()); }
  // Inspects a complete competition and unlocks it with the other secret.
  void review(const std::string& otherSecret = "ABCD-EFGH") {
    coordinator_->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
    inspect();
    ASSERT_EQ(panel_->rows().size(), 2u);
    typeInto(*panel_->rows()[1]->secretEntry(), otherSecret);
    pressAndSettle(panel_->prepareButton());
    ASSERT_NE(panel_->authorityField(), nullptr) << textOf(panel_->messageLabel());
  }
  void choose(std::size_t conflict, std::size_t versionIndex) {
    Gtk::RadioButton* radio = panel_->conflicts().at(conflict).radios.at(versionIndex);
    click(*radio);
    ASSERT_TRUE(testing::runUntil([&] { return radio->get_active(); }));
    testing::waitForFrames(*panel_, 2);
  }
  void tick() {
    ASSERT_NE(panel_->confirmCheck(), nullptr);
    click(*panel_->confirmCheck());
    ASSERT_TRUE(testing::runUntil([&] { return panel_->state().confirmed; }));
    testing::waitForFrames(*panel_, 2);
  }
  std::vector<std::string> rowTexts(std::size_t index) {
    CandidateRow& row = *panel_->rows().at(index);
    std::vector<std::string> texts = {row.labelLabel().get_text(), row.contributionLabel().get_text(),
                                      row.roleLabel().get_text()};
    if (row.secretLabel()) texts.push_back(row.secretLabel()->get_text());
    return texts;
  }

  std::shared_ptr<ScriptedCandidateCoordinator> coordinator_ = std::make_shared<ScriptedCandidateCoordinator>();
  PanelWindow window_;
  std::unique_ptr<PersonalRecoveryCandidateResolutionPanel> panel_;
};

TEST_F(CandidatePanel, InspectingListsEveryCandidateAndOnlyTheOthersAskForTheirSecret) {
  PersonalRecoveryCandidateResolutionPanel& panel = open();
  EXPECT_EQ(panel.inspectButton().label().get_text(), "Inspect candidates");
  EXPECT_TRUE(panel.rows().empty());
  EXPECT_EQ(panel.contributeButton(), nullptr);
  EXPECT_EQ(coordinator_->calls(), 0) << "nothing runs before a press";

  coordinator_->overview = [] { return overviewOf({kOtherCandidate}); };
  inspect();
  EXPECT_EQ(coordinator_->inspections, 1);
  EXPECT_EQ(panel.inspectButton().label().get_text(), "Refresh candidates");
  ASSERT_EQ(panel.rows().size(), 2u);
  EXPECT_EQ(rowTexts(0), (std::vector<std::string>{"This laptop", "History contribution required",
                                                   "This device can continue this candidate as authority"}));
  EXPECT_EQ(rowTexts(1),
            (std::vector<std::string>{"Work desktop", "Encrypted history available",
                                      "History contributor only. Continue as authority from its originating device.",
                                      "Access Password"}));
  EXPECT_EQ(panel.rows()[0]->secretEntry(), nullptr);
  Gtk::Entry* secret = panel.rows()[1]->secretEntry();
  ASSERT_TRUE(shows(secret));
  EXPECT_FALSE(secret->get_visibility());
  EXPECT_EQ(secret->get_invisible_char(), gunichar(0x2022));
  EXPECT_EQ(secret->get_placeholder_text(), "Required to verify this exact candidate key.");
  EXPECT_EQ(secret->get_accessible()->get_name(), "Access Password");
  ASSERT_TRUE(shows(panel.contributeButton()));
  EXPECT_EQ(textOf(panel.missingLabel()), kCandidateMissing);
  EXPECT_EQ(panel.prepareButton(), nullptr);
}

TEST_F(CandidatePanel, ContributingUploadsThenInspectsAgainAndTheButtonGoes) {
  coordinator_->overview = [] { return overviewOf({kOtherCandidate}); };
  open();
  inspect();
  coordinator_->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
  pressAndSettle(panel_->contributeButton());
  EXPECT_EQ(coordinator_->contributions, 1);
  EXPECT_EQ(coordinator_->inspections, 2);
  EXPECT_EQ(panel_->contributeButton(), nullptr) << "no contribute button once this device contributed";
  EXPECT_EQ(panel_->missingLabel(), nullptr);
  ASSERT_TRUE(shows(panel_->prepareButton()));
  EXPECT_EQ(rowTexts(0)[1], "Encrypted history available");
  EXPECT_EQ(panel_->messageLabel(), nullptr);
}

TEST_F(CandidatePanel, OnlyTheOtherCandidateMissingShowsTheMissingSentenceWithoutAContributeButton) {
  coordinator_->overview = [] { return overviewOf({kOwnCandidate}); };
  open();
  inspect();
  EXPECT_EQ(panel_->contributeButton(), nullptr);
  EXPECT_EQ(textOf(panel_->missingLabel()), kCandidateMissing);
  EXPECT_EQ(panel_->prepareButton(), nullptr);
}

TEST_F(CandidatePanel, IdenticalHistoriesNeedOnlyTheTickBeforeTheSelection) {
  open();
  review();
  EXPECT_EQ(panel_->authorityField()->get_text(), "This laptop");
  EXPECT_FALSE(panel_->authorityField()->get_editable());
  EXPECT_EQ(textOf(panel_->identicalLabel()), kCandidatesIdentical);
  EXPECT_EQ(panel_->chooseEveryLabel(), nullptr);
  ASSERT_TRUE(shows(panel_->confirmCheck()));
  EXPECT_FALSE(panel_->confirmCheck()->get_active());
  ASSERT_TRUE(shows(panel_->finalizeButton()));
  EXPECT_FALSE(panel_->finalizeButton()->get_sensitive()) << "off until the box is ticked";
  const std::size_t before = coordinator_->finalized.size();
  click(*panel_->finalizeButton());
  testing::pumpEvents();
  EXPECT_EQ(coordinator_->finalized.size(), before);

  tick();
  EXPECT_TRUE(panel_->finalizeButton()->get_sensitive());
  pressAndSettle(panel_->finalizeButton());
  ASSERT_EQ(coordinator_->finalized.size(), 1u);
  EXPECT_TRUE(coordinator_->finalized[0].confirmed);
  EXPECT_EQ(coordinator_->finalized[0].selected, kOwnCandidate);
  EXPECT_TRUE(coordinator_->finalized[0].choices.empty());
  EXPECT_EQ(textOf(panel_->messageLabel()), kCandidatesSelected);
  EXPECT_EQ(panel_->authorityField(), nullptr) << "the review goes once the selection is made";
  EXPECT_EQ(panel_->finalizeButton(), nullptr);
}

TEST_F(CandidatePanel, EachConflictOffersItsVersionsWithTheirSourcesAndSummaries) {
  coordinator_->prepared = [](const std::map<std::string, std::string>&) {
    return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}),
                      {{"record-a",
                        {version(kOwnCandidate, "  Standup  "), version(kOtherCandidate, "   "),
                         version("server", "Standup", true)}},
                       {"record-b", {version("44444444-4444-4444-8444-444444444444", "Review"),
                                     version("server", "")}}});
  };
  open();
  review();
  EXPECT_EQ(panel_->identicalLabel(), nullptr);
  ASSERT_EQ(panel_->conflicts().size(), 2u);
  auto texts = [&](std::size_t conflict, bool subtitles) {
    std::vector<std::string> out;
    for (Gtk::Label* label : subtitles ? panel_->conflicts()[conflict].subtitles : panel_->conflicts()[conflict].titles) {
      out.push_back(label->get_text());
    }
    return out;
  };
  EXPECT_EQ(texts(0, false), (std::vector<std::string>{"This laptop", "Work desktop", "Current server history"}));
  EXPECT_EQ(texts(0, true), (std::vector<std::string>{"Edited \u00b7 Standup", "Edited \u00b7 Untitled entry",
                                                      "Deleted \u00b7 Standup"}));
  EXPECT_EQ(texts(1, false), (std::vector<std::string>{"Recovery candidate", "Current server history"}));
  EXPECT_EQ(texts(1, true), (std::vector<std::string>{"Edited \u00b7 Review", "Edited \u00b7 Untitled entry"}));
  for (const auto& conflict : panel_->conflicts()) {
    for (Gtk::RadioButton* radio : conflict.radios) EXPECT_FALSE(radio->get_active()) << "nothing chosen for the person";
  }

  EXPECT_EQ(textOf(panel_->chooseEveryLabel()), kCandidateChooseEvery);
  EXPECT_EQ(panel_->confirmCheck(), nullptr);
  EXPECT_EQ(panel_->finalizeButton(), nullptr);
  choose(0, 2);
  EXPECT_EQ(textOf(panel_->chooseEveryLabel()), kCandidateChooseEvery) << "one conflict is still open";
  choose(1, 0);
  EXPECT_EQ(panel_->chooseEveryLabel(), nullptr);
  choose(0, 1);
  tick();
  pressAndSettle(panel_->finalizeButton());
  ASSERT_EQ(coordinator_->finalized.size(), 1u);
  const recovery::PersonalRecoveryCandidateChoices expected = {
      {"record-a", kOtherCandidate}, {"record-b", "44444444-4444-4444-8444-444444444444"}};
  EXPECT_EQ(coordinator_->finalized[0].choices, expected);
}

TEST_F(CandidatePanel, AChangedCandidateSetDuringTheSelectionDropsTheReviewAndTheTick) {
  coordinator_->prepared = [](const std::map<std::string, std::string>&) {
    return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}),
                      {{"record-a", {version(kOwnCandidate, "A"), version("server", "B")}}});
  };
  coordinator_->finalizeFailure = [] {
    throw PersonalRecoveryCandidateResolutionException("candidate_set_changed", kSetChanged);
  };
  open();
  review();
  choose(0, 1);
  tick();
  pressAndSettle(panel_->finalizeButton());
  EXPECT_EQ(textOf(panel_->messageLabel()), kSetChanged);
  EXPECT_EQ(panel_->authorityField(), nullptr);
  EXPECT_EQ(panel_->state().preparedResolution, nullptr);
  EXPECT_TRUE(panel_->state().conflictChoices.empty());
  EXPECT_FALSE(panel_->state().confirmed);
  EXPECT_FALSE(panel_->state().selectedAuthority.has_value());
  ASSERT_TRUE(shows(panel_->prepareButton())) << "the person prepares again";
  EXPECT_TRUE(panel_->prepareButton()->get_sensitive());
}

TEST_F(CandidatePanel, EveryResetCodeDropsTheReviewAndOtherFailuresKeepIt) {
  struct Case {
    std::function<void()> failure;
    bool drops;
    std::string message;
  };
  std::vector<Case> cases;
  for (const char* code :
       {"candidate_selection_stale", "candidate_set_changed", "candidate_contribution_changed",
        "candidate_resolution_changed", "candidate_resolution_blocked", "candidate_selection_blocked",
        "candidate_selection_forward_only", "candidate_selection_conflict", "candidate_source_authority_mismatch"}) {
    const std::string message = std::string("Refused: ") + code + ".";
    cases.push_back({[code, message] { throw PersonalRecoveryCandidateResolutionException(code, message); }, true,
                     message});
  }
  cases.push_back({[] {
                     throw PersonalRecoveryCandidateResolutionException("candidate_unlock_failed",
                                                                        "The candidate key did not unlock.");
                   },
                   false, "The candidate key did not unlock."});
  cases.push_back({[] { throw std::runtime_error("socket closed"); }, false, kCandidatesFailed});
  for (const Case& c : cases) {
    coordinator_ = std::make_shared<ScriptedCandidateCoordinator>();
    coordinator_->finalizeFailure = c.failure;
    if (panel_) window_.release(*panel_);
    open();
    review();
    tick();
    pressAndSettle(panel_->finalizeButton());
    EXPECT_EQ(textOf(panel_->messageLabel()), c.message);
    EXPECT_EQ(panel_->state().preparedResolution == nullptr, c.drops) << c.message;
    EXPECT_EQ(panel_->state().confirmed, !c.drops) << c.message;
    if (!c.drops) {
      ASSERT_TRUE(shows(panel_->finalizeButton())) << c.message;
      EXPECT_TRUE(panel_->confirmCheck()->get_active()) << c.message;
      EXPECT_TRUE(panel_->finalizeButton()->get_sensitive()) << c.message << ": the person may try again";
    }
  }
}

TEST_F(CandidatePanel, AFailedPrepareKeepsTheTypedSecretAndASuccessfulOneEmptiesIt) {
  coordinator_->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
  bool fail = true;
  coordinator_->prepared = [&fail](const std::map<std::string, std::string>&) {
    if (fail) throw PersonalRecoveryCandidateResolutionException("candidate_unlock_failed", "Wrong code.");
    return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}), {});
  };
  open();
  inspect();
  Gtk::Entry& secret = *panel_->rows()[1]->secretEntry();
  typeInto(secret, "WXYZ-2345");
  pressAndSettle(panel_->prepareButton());
  ASSERT_EQ(coordinator_->preparations.size(), 1u);
  EXPECT_EQ(coordinator_->preparations[0], (std::map<std::string, std::string>{{kOtherCandidate, "WXYZ-2345"}}));
  EXPECT_EQ(textOf(panel_->messageLabel()), "Wrong code.");
  EXPECT_EQ(secret.get_text(), "WXYZ-2345") << "a failed prepare keeps what was typed";
  EXPECT_EQ(panel_->authorityField(), nullptr);

  fail = false;
  pressAndSettle(panel_->prepareButton());
  ASSERT_EQ(coordinator_->preparations.size(), 2u);
  EXPECT_EQ(coordinator_->preparations[1].at(kOtherCandidate), "WXYZ-2345");
  EXPECT_EQ(secret.get_text(), "") << "a successful prepare empties the secret";
  EXPECT_EQ(panel_->messageLabel(), nullptr);
  EXPECT_TRUE(shows(panel_->authorityField()));
}

TEST_F(CandidatePanel, AnEmptySecretIsStillSentAndThePanelsGoingWipesTypedSecrets) {
  coordinator_->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
  coordinator_->prepared = [](const std::map<std::string, std::string>&) -> PersonalRecoveryCandidatePreparedResolution {
    throw PersonalRecoveryCandidateResolutionException("candidate_secret_required", "Enter every candidate secret.");
  };
  open();
  inspect();
  pressAndSettle(panel_->prepareButton());
  EXPECT_EQ(coordinator_->preparations.at(0), (std::map<std::string, std::string>{{kOtherCandidate, ""}}));
  Gtk::Entry& secret = *panel_->rows()[1]->secretEntry();
  typeInto(secret, "KEEP-SAFE");
  Glib::RefPtr<Gtk::EntryBuffer> typed = secret.get_buffer();
  window_.release(*panel_);
  panel_.reset();
  EXPECT_EQ(typed->get_text(), "") << "the secret is disposed with the panel";
}

TEST_F(CandidatePanel, WhileAnOperationRunsEveryButtonIsOffAndTheProgressShows) {
  coordinator_->overview = [] { return overviewOf({kOtherCandidate}); };
  open();
  inspect();
  coordinator_->hold = true;
  click(*panel_->contributeButton());
  ASSERT_TRUE(testing::runUntil([&] { return panel_->busy(); }));
  testing::waitForFrames(*panel_, 2);
  EXPECT_TRUE(shows(panel_->progress()));
  EXPECT_FALSE(panel_->inspectButton().get_sensitive());
  EXPECT_FALSE(panel_->contributeButton()->get_sensitive());
  click(panel_->inspectButton());
  click(*panel_->contributeButton());
  testing::pumpEvents();
  EXPECT_EQ(coordinator_->contributions, 1);
  EXPECT_EQ(coordinator_->inspections, 1);
  coordinator_->hold = false;
  coordinator_->release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel_->busy(); }));
  EXPECT_EQ(coordinator_->inspections, 2);
  EXPECT_EQ(panel_->progress(), nullptr);
}

TEST_F(CandidatePanel, AnAnswerArrivingAfterThePanelWentChangesNothing) {
  coordinator_->hold = true;
  open();
  click(panel_->inspectButton());
  ASSERT_TRUE(testing::runUntil([&] { return coordinator_->inspections == 1; }));
  window_.release(*panel_);
  panel_.reset();
  coordinator_->hold = false;
  coordinator_->release();
  testing::pumpEvents();
  SUCCEED() << "no use of the gone panel (the sanitizer watches)";
}

TEST_F(CandidatePanel, ServerTextsAreShownAsTypedNeverAsMarkup) {
  const std::string label = "<b>Desk</b> & <i>co</i>";
  const std::string method = "<span color='red'>Code</span>";
  const std::string title = "<big>Plan</big> &amp;";
  coordinator_->overview = [&] { return overviewOf({kOwnCandidate, kOtherCandidate}, "Mine", label, method); };
  coordinator_->prepared = [&](const std::map<std::string, std::string>&) {
    return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}, "Mine", label, method),
                      {{"record-a", {version(kOtherCandidate, title), version("server", "x")}}});
  };
  open();
  inspect();
  EXPECT_EQ(panel_->rows()[1]->labelLabel().get_text(), label);
  EXPECT_EQ(panel_->rows()[1]->secretLabel()->get_text(), method);
  EXPECT_EQ(panel_->rows()[1]->secretEntry()->get_accessible()->get_name(), method);
  typeInto(*panel_->rows()[1]->secretEntry(), "A");
  pressAndSettle(panel_->prepareButton());
  ASSERT_EQ(panel_->conflicts().size(), 1u);
  EXPECT_EQ(panel_->conflicts()[0].titles[0]->get_text(), label);
  EXPECT_EQ(panel_->conflicts()[0].subtitles[0]->get_text(), "Edited \u00b7 " + title);
}

TEST_F(CandidatePanel, ARebuildWithAnotherCoordinatorClearsTheCandidatesAndTheirSecrets) {
  coordinator_->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
  open();
  inspect();
  typeInto(*panel_->rows()[1]->secretEntry(), "ABCD");
  Glib::RefPtr<Gtk::EntryBuffer> typed = panel_->rows()[1]->secretEntry()->get_buffer();
  panel_->rebuildWith(coordinator_);
  EXPECT_EQ(panel_->rows().size(), 2u) << "the same coordinator keeps them";
  EXPECT_EQ(typed->get_text(), "ABCD");
  panel_->rebuildWith(std::make_shared<ScriptedCandidateCoordinator>());
  testing::pumpEvents();
  EXPECT_TRUE(panel_->rows().empty());
  EXPECT_EQ(typed->get_text(), "");
  EXPECT_EQ(panel_->inspectButton().label().get_text(), "Inspect candidates");
}

TEST_F(CandidatePanel, VersionSummariesTrimTitlesAndNameBlankOnesUntitled) {
  struct Case {
    const char* title;
    bool deleted;
    bool decrypted;
    const char* summary;
  };
  const Case cases[] = {
      {"Standup", false, true, "Edited \u00b7 Standup"},
      {"\t Standup \n", true, true, "Deleted \u00b7 Standup"},
      {"   ", false, true, "Edited \u00b7 Untitled entry"},
      {"", true, true, "Deleted \u00b7 Untitled entry"},
      {"x", false, false, "Edited \u00b7 Untitled entry"},
  };
  for (const Case& c : cases) {
    PersonalRecoveryCandidateVersion v = version("server", c.title, c.deleted);
    if (!c.decrypted) v.inspection.value.reset();
    EXPECT_EQ(candidateVersionSummary(v), c.summary) << c.title;
  }
}

}  // namespace
}  // namespace qv::recovery_screens
