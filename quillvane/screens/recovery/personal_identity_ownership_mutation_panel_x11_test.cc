// The identity repair panel as a person meets it on a real X display:
// xdotool presses "Check identity repair", an alias's "Review “…”" and the
// confirmation's buttons over preflight comparisons the real reader and
// comparison make from the loopback backend's documents; the coordinator's
// answers are scripted with its own failures. Each effect is read back before
// the next step.
#include "quillvane/screens/recovery/personal_identity_ownership_mutation_panel.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"
#include "quillvane/utils/app_logger.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using recovery::PersonalIdentityOwnershipMutationException;
using recovery::PersonalIdentityOwnershipPreflightComparison;
using Row = qv::test::FakeBackend::IdentityAliasRow;

constexpr char kPostflightPending[] = "Identity repair committed but terminal verification is pending.";

PersonalIdentityOwnershipMutationException mutationFailure(const std::string& code, const std::string& message) {
  return PersonalIdentityOwnershipMutationException(code, message, true);
}

// The server's answer for `candidates` over `rows`, compared with a source
// backup that holds `sourceAliases` and their history.
PersonalIdentityOwnershipPreflightComparison preflightOf(const std::vector<std::string>& candidates,
                                                         const std::map<std::string, Row>& rows,
                                                         const std::vector<std::string>& sourceAliases) {
  return recovery::comparePersonalIdentityOwnership(
      recovery::PersonalIdentityOwnershipServerSnapshot::fromJson(
          qv::test::FakeBackend::identityPreflightDocument(kPrincipal, candidates, rows), candidates, kPrincipal),
      sourceAliases, sourceAliases);
}

// "u1" and "u3" unassigned without history, "u2" with records, "u0" bound.
PersonalIdentityOwnershipPreflightComparison twoEligible() {
  return preflightOf({"u1", "u2", "u3"},
                     {{"u0", Row{}},
                      {"u1", Row{.assignment = "unassigned"}},
                      {"u2", Row{.assignment = "unassigned", .recordCount = 4}},
                      {"u3", Row{.assignment = "unassigned"}}},
                     {"u0", "u1", "u2", "u3"});
}

class ScriptedRepair {
 public:
  std::function<PersonalIdentityOwnershipPreflightComparison()> preflight = twoEligible;
  std::function<void()> bindFailure;    // throws
  std::function<void()> resumeOutcome = [] {
    throw mutationFailure("identity_ownership_request_not_found", "No identity repair is pending.");
  };
  bool hold = false;
  int checks = 0;
  int resumes = 0;
  std::vector<std::string> binds;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  PersonalIdentityOwnershipMutationPanelServices services() {
    PersonalIdentityOwnershipMutationPanelServices services;
    services.inspect = [this]() -> Task<PersonalIdentityOwnershipPreflightComparison> {
      ++checks;
      Task<void> waiting = wait();
      co_await std::move(waiting);
      co_return preflight();
    };
    services.bindConfirmedAlias = [this](std::string aliasId) -> Task<void> {
      binds.push_back(aliasId);
      Task<void> waiting = wait();
      co_await std::move(waiting);
      if (bindFailure) bindFailure();
    };
    services.resumeSafely = [this]() -> Task<void> {
      ++resumes;
      if (resumeOutcome) resumeOutcome();
      co_return;
    };
    return services;
  }

 private:
  Task<void> wait() {
    if (!hold) co_return;
    Task<void> waiting = gate_.future();
    co_await std::move(waiting);
  }
  Completer<void> gate_;
};

class IdentityRepairPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  PersonalIdentityOwnershipMutationPanel& open() {
    panel_ = std::make_unique<PersonalIdentityOwnershipMutationPanel>(repair_.services());
    window_.hold(*panel_);
    EXPECT_TRUE(testing::runUntil([&] { return panel_->resumed(); }));
    testing::pumpEvents();
    return *panel_;
  }
  void check() {
    const int before = repair_.checks;
    click(panel_->checkButton());
    ASSERT_TRUE(testing::runUntil([&] { return repair_.checks > before && !panel_->busy(); }));
    testing::waitForFrames(*panel_, 2);
  }
  std::vector<std::string> reviewLabels() {
    std::vector<std::string> labels;
    for (const auto& button : panel_->reviewButtons()) {
      if (button->get_mapped()) labels.push_back(button->get_label());
    }
    return labels;
  }
  RecoveryConfirmDialog& review(std::size_t index) {
    click(*panel_->reviewButtons().at(index));
    EXPECT_TRUE(
        testing::runUntil([&] { return panel_->confirmDialog() && panel_->confirmDialog()->dialog().get_mapped(); }));
    testing::waitForFrames(panel_->confirmDialog()->dialog(), 2);
    return *panel_->confirmDialog();
  }

  ScriptedRepair repair_;
  PanelWindow window_;
  std::unique_ptr<PersonalIdentityOwnershipMutationPanel> panel_;
};

TEST_F(IdentityRepairPanel, WithoutAJournalItOpensSilentAndTheCheckListsTheEligibleAliasesInOrder) {
  PersonalIdentityOwnershipMutationPanel& panel = open();
  EXPECT_EQ(repair_.resumes, 1);
  EXPECT_EQ(panel.messageLabel(), nullptr);
  EXPECT_TRUE(reviewLabels().empty());
  EXPECT_EQ(panel.get_accessible()->get_name(), "Identity repair");
  EXPECT_EQ(panel.checkButton().get_accessible()->get_name(), kIdentityCheckLabel);

  check();
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
  ASSERT_EQ(reviewLabels(), (std::vector<std::string>{"Review \u201Cu1\u201D", "Review \u201Cu3\u201D"}));
  EXPECT_EQ(panel.reviewButtons()[0]->get_accessible()->get_name(), "Review \u201Cu1\u201D");
  EXPECT_EQ(repair_.resumes, 1) << "resumed once while shown";
}

TEST_F(IdentityRepairPanel, NoEligibleAliasOrAFailedPreflightOffersNothing) {
  struct Case {
    const char* name;
    std::function<PersonalIdentityOwnershipPreflightComparison()> preflight;
    const char* message;
  };
  const std::vector<Case> cases = {
      // "u9" is the principal's on the server but absent from the backup.
      {"a gap", [] {
         return preflightOf({"u1"}, {{"u1", Row{.assignment = "unassigned"}}, {"u9", Row{}}}, {"u1"});
       }, kIdentityNoneEligible},
      {"history", [] {
         return preflightOf({"u1", "u2"},
                            {{"u1", Row{.assignment = "unassigned", .recordCount = 1}},
                             {"u2", Row{.assignment = "unassigned", .recordCount = 2, .tombstoneCount = 1}}},
                            {"u1", "u2"});
       }, kIdentityNoneEligible},
      {"already bound", [] { return preflightOf({"u1"}, {{"u1", Row{}}}, {"u1"}); }, kIdentityNoneEligible},
      {"preflight refused", []() -> PersonalIdentityOwnershipPreflightComparison {
         throw recovery::PersonalIdentityOwnershipPreflightException(
             recovery::PersonalCryptoDiagnostic(recovery::PersonalCryptoDiagnosticCategory::identityOwnershipAmbiguous,
                                                recovery::PersonalCryptoDiagnosticAction::seekOperatorHelp,
                                                "desktop.personal_recovery.identity_preflight.source_package_unavailable"));
       }, kIdentityPreflightUnavailable},
  };
  PersonalIdentityOwnershipMutationPanel& panel = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repair_.preflight = twoEligible;
    check();
    ASSERT_EQ(reviewLabels().size(), 2u);
    repair_.preflight = c.preflight;
    check();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message);
    EXPECT_TRUE(reviewLabels().empty()) << "the earlier list is gone";
    EXPECT_TRUE(panel.checkButton().get_sensitive());
  }
}

TEST_F(IdentityRepairPanel, CancelLeavesListAndMessageAndABindIsVerified) {
  PersonalIdentityOwnershipMutationPanel& panel = open();
  check();
  RecoveryConfirmDialog& asked = review(1);
  EXPECT_EQ(asked.titleLabel().get_text(), kIdentityConfirmTitle);
  EXPECT_EQ(asked.textLabel().get_text(),
            "Bind the existing local identity \u201Cu3\u201D to this signed-in account? Only its ownership link will "
            "change. Recovery and Personal sync will remain pending.");
  EXPECT_EQ(asked.cancelButton().get_label(), "Cancel");
  EXPECT_EQ(asked.confirmButton().get_label(), kIdentityConfirmAction);
  click(asked.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return shownDialog() == nullptr; }));
  testing::pumpEvents();
  EXPECT_TRUE(repair_.binds.empty());
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
  EXPECT_EQ(reviewLabels().size(), 2u);

  repair_.hold = true;
  RecoveryConfirmDialog& again = review(0);
  click(again.confirmButton());
  // The confirmation pressed again, then the check and the other alias while it runs.
  ASSERT_TRUE(xdotool("click --repeat 2 --delay 30 1"));
  ASSERT_TRUE(testing::runUntil([&] { return panel.busy(); }));
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentityBeingVerified);
  EXPECT_TRUE(panel.checkButton().spinning());
  EXPECT_FALSE(panel.checkButton().get_sensitive());
  EXPECT_FALSE(panel.reviewButtons()[1]->get_sensitive());
  click(*panel.reviewButtons()[1]);
  click(panel.checkButton());
  press("Return");
  repair_.release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy(); }));
  testing::pumpEvents();
  EXPECT_EQ(repair_.binds, (std::vector<std::string>{"u1"}));
  EXPECT_EQ(repair_.checks, 1);
  EXPECT_EQ(shownDialog(), nullptr) << "no second confirmation";
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentityVerified);
  EXPECT_TRUE(reviewLabels().empty());
}

TEST_F(IdentityRepairPanel, AFailedBindKeepsTheButtonsWithTheCoordinatorsTextOrTheGenericOne) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"postflight pending",
       [] { throw mutationFailure("identity_ownership_postflight_changed", kPostflightPending); }, kPostflightPending},
      {"anything else", [] { throw std::logic_error("bug"); }, kIdentityUnresolved},
  };
  PersonalIdentityOwnershipMutationPanel& panel = open();
  check();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repair_.bindFailure = c.failure;
    const std::size_t before = repair_.binds.size();
    click(review(0).confirmButton());
    ASSERT_TRUE(testing::runUntil([&] { return repair_.binds.size() > before && !panel.busy(); }));
    testing::pumpEvents();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message);
    EXPECT_EQ(reviewLabels().size(), 2u);
    EXPECT_TRUE(panel.reviewButtons()[0]->get_sensitive());
    EXPECT_TRUE(panel.checkButton().get_sensitive());
  }
}

TEST_F(IdentityRepairPanel, OpeningItResumesAJournaledRepairAndShowsItsOutcomeUnasked) {
  struct Case {
    const char* name;
    std::function<void()> outcome;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"verified", [] {}, kIdentityVerified},
      {"coordinator failure",
       [] { throw mutationFailure("identity_ownership_postflight_changed", kPostflightPending); }, kPostflightPending},
      {"anything else", [] { throw std::runtime_error("disk"); }, kIdentityPendingAttention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repair_.resumeOutcome = c.outcome;
    PersonalIdentityOwnershipMutationPanel& panel = open();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message);
    EXPECT_TRUE(reviewLabels().empty());
    EXPECT_FALSE(panel.busy());
    EXPECT_EQ(repair_.checks, 0);
    window_.release(panel);
    panel_.reset();
  }
}

// What the panel must hold to over the cases: an unforeseen
// preflight failure, ids that look like markup, a click beside the dialog.
class IdentityPanel : public IdentityRepairPanel {
 protected:
  PersonalIdentityOwnershipMutationPanel& openLogged() {
    PersonalIdentityOwnershipMutationPanelServices services = repair_.services();
    services.log = std::make_shared<AppLogger>(LogLevel::trace, sink_);
    panel_ = std::make_unique<PersonalIdentityOwnershipMutationPanel>(std::move(services));
    window_.hold(*panel_);
    EXPECT_TRUE(testing::runUntil([&] { return panel_->resumed(); }));
    testing::pumpEvents();
    return *panel_;
  }

  std::shared_ptr<qv::test::RecordingSink> sink_ = std::make_shared<qv::test::RecordingSink>();
};

TEST_F(IdentityPanel, AFirstShowWithNothingJournaledSaysNothingAndAnEvidenceGapOffersNoCandidate) {
  struct Case {
    const char* name;
    std::function<PersonalIdentityOwnershipPreflightComparison()> preflight;
  };
  const std::vector<Case> cases = {
      // "u9" belongs to the principal on the server but not to the backup.
      {"server alias absent from the backup", [] {
         return preflightOf({"u1", "u3"},
                            {{"u1", Row{.assignment = "unassigned"}}, {"u3", Row{.assignment = "unassigned"}},
                             {"u9", Row{}}},
                            {"u1", "u3"});
       }},
      // "u2" has history on the server that the backup does not hold.
      {"server history absent from the backup", [] {
         return recovery::comparePersonalIdentityOwnership(
             recovery::PersonalIdentityOwnershipServerSnapshot::fromJson(
                 qv::test::FakeBackend::identityPreflightDocument(
                     kPrincipal, {"u1", "u2"},
                     {{"u1", Row{.assignment = "unassigned"}}, {"u2", Row{.assignment = "unassigned", .recordCount = 3}}}),
                 {"u1", "u2"}, kPrincipal),
             {"u1", "u2"}, {"u1"});
       }},
  };
  PersonalIdentityOwnershipMutationPanel& panel = open();
  EXPECT_EQ(repair_.resumes, 1);
  EXPECT_EQ(panel.messageLabel(), nullptr) << "no bind was journaled";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PersonalIdentityOwnershipPreflightComparison comparison = c.preflight();
    ASSERT_FALSE(comparison.gaps().empty());
    EXPECT_FALSE(eligibleIdentityAliases(comparison.snapshot().results()).empty())
        << "without the gap an alias would be offered";
    repair_.preflight = c.preflight;
    check();
    EXPECT_EQ(textOf(panel.messageLabel()), kIdentityNoneEligible);
    EXPECT_TRUE(reviewLabels().empty());
  }
}

TEST_F(IdentityPanel, AnUnforeseenPreflightFailureSaysThePreflightIsUnavailableLogsItAndFreesThePanel) {
  PersonalIdentityOwnershipMutationPanel& panel = openLogged();
  check();
  ASSERT_EQ(reviewLabels().size(), 2u);
  repair_.preflight = []() -> PersonalIdentityOwnershipPreflightComparison {
    throw std::logic_error("comparison state broken");
  };
  check();
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentityPreflightUnavailable);
  EXPECT_TRUE(reviewLabels().empty());
  EXPECT_FALSE(panel.busy());
  EXPECT_TRUE(panel.checkButton().get_sensitive());
  EXPECT_FALSE(panel.checkButton().spinning());
  // A foreign failure's text may quote its input: the log names its type.
  EXPECT_TRUE(sink_->contains("[Identity repair] preflight failed: logic_error")) << [&] {
    std::string all;
    for (const std::string& line : sink_->lines) all += line + "\n";
    return all;
  }();

  // The panel is usable again.
  repair_.preflight = twoEligible;
  check();
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
  EXPECT_EQ(reviewLabels().size(), 2u);
}

TEST_F(IdentityPanel, AliasIdsAreShownAsTheServerWroteThemNeverAsMarkup) {
  const std::string alias = "<b>u&amp;_1</b>";
  repair_.preflight = [alias] {
    return preflightOf({alias}, {{alias, Row{.assignment = "unassigned"}}}, {alias});
  };
  PersonalIdentityOwnershipMutationPanel& panel = open();
  check();
  ASSERT_EQ(reviewLabels(), (std::vector<std::string>{"Review \u201C" + alias + "\u201D"}));
  auto* shown = dynamic_cast<Gtk::Label*>(panel.reviewButtons()[0]->get_child());
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(std::string(shown->get_text()), "Review \u201C" + alias + "\u201D") << "nothing taken as markup";
  EXPECT_FALSE(shown->get_use_markup());
  EXPECT_FALSE(shown->get_use_underline());

  RecoveryConfirmDialog& asked = review(0);
  EXPECT_EQ(std::string(asked.textLabel().get_text()), identityConfirmText(alias));
  EXPECT_FALSE(asked.textLabel().get_use_markup());
  click(asked.confirmButton());
  ASSERT_TRUE(testing::runUntil([&] { return !repair_.binds.empty() && !panel.busy(); }));
  EXPECT_EQ(repair_.binds, (std::vector<std::string>{alias}));
}

TEST_F(IdentityPanel, AClickBesideTheBindDialogLeavesItOpenAndBindsNothing) {
  PersonalIdentityOwnershipMutationPanel& panel = open();
  check();
  RecoveryConfirmDialog& asked = review(0);
  Gtk::Dialog& dialog = asked.dialog();
  // The bottom right corner of the screen, away from the dialog and its owner.
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  int dialogX = 0;
  int dialogY = 0;
  dialog.get_window()->get_origin(dialogX, dialogY);
  const int x = screen->get_width() - 4;
  const int y = screen->get_height() - 4;
  ASSERT_FALSE(x < dialogX + dialog.get_allocated_width() && y < dialogY + dialog.get_allocated_height());
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1"));
  // The owner's own button, which the dialog keeps from the pointer.
  click(panel.checkButton());
  testing::waitForFrames(dialog, 3);
  testing::pumpEvents();
  EXPECT_TRUE(dialog.get_mapped());
  EXPECT_EQ(panel.confirmDialog(), &asked);
  EXPECT_EQ(repair_.checks, 1) << "the check under the dialog did not run";
  EXPECT_TRUE(repair_.binds.empty());

  click(asked.cancelButton());
  ASSERT_TRUE(testing::runUntil([&] { return shownDialog() == nullptr; }));
  EXPECT_TRUE(repair_.binds.empty());
  EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
}

TEST_F(IdentityPanel, Screenshots) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    SCOPED_TRACE(suffix);
    window_.setTheme(mode);
    PersonalIdentityOwnershipMutationPanel& panel = open();
    check();
    ASSERT_EQ(reviewLabels(), (std::vector<std::string>{"Review \u201Cu1\u201D", "Review \u201Cu3\u201D"}));
    EXPECT_EQ(textOf(panel.messageLabel()), kIdentitySelectExact);
    EXPECT_EQ(std::string(panel.checkButton().label().get_text()), kIdentityCheckLabel);
    window_.release(panel);
    {
      PanelWindow shot(/*fitted=*/true);
      shot.setTheme(mode);
      shot.hold(panel);
      ASSERT_TRUE(testing::runUntil([&] { return panel.get_allocated_width() > 1; }));
      testing::waitForFrames(panel, 2);
      int x = 0;
      int bottom = 0;
      ASSERT_TRUE(panel.translate_coordinates(shot.window(), 0, panel.get_allocated_height(), x, bottom));
      if (shot.window().get_allocated_height() < bottom + 16) {
        shot.window().resize(shot.window().get_allocated_width(), bottom + 16);
        ASSERT_TRUE(testing::runUntil([&] { return shot.window().get_allocated_height() >= bottom + 16; }));
      }
      testing::waitForFrames(panel, 2);
      expectTextsWhole(panel);
      snap(shot.window(), std::string("recovery-notice-identity-") + suffix);
      shot.release(panel);
    }
    panel_.reset();
  }
}

}  // namespace
}  // namespace qv::recovery_screens
