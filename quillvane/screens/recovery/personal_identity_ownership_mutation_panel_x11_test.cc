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
#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"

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

}  // namespace
}  // namespace qv::recovery_screens
