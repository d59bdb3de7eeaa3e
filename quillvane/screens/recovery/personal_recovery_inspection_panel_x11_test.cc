// The recovery inspection panel as a person meets it on a real X display:
// xdotool presses "Inspect server safely" and "Stage existing candidate"
// over comparisons the real reader and comparison make from the loopback
// backend's documents; each effect is read back before the next step.
#include "quillvane/screens/recovery/personal_recovery_inspection_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;

// Inspections and stagings answered in turn; each waits for `release` when
// held, so the test can look at the panel while one runs.
class ScriptedRecovery {
 public:
  std::optional<recovery::PersonalRecoveryComparison> comparison;
  std::function<void()> inspectFailure;  // throws
  std::optional<recovery::PersonalRecoveryOperationStatus> status;
  std::function<void()> stageFailure;  // throws
  bool hold = false;
  int inspections = 0;
  int stagings = 0;
  int historyPanels = 0;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  PersonalRecoveryInspectionPanelServices services(bool staging = true, bool history = true) {
    PersonalRecoveryInspectionPanelServices services;
    services.inspect = [this]() -> Task<recovery::PersonalRecoveryComparison> {
      ++inspections;
      if (hold) {
        Task<void> waiting = gate_.future();
        co_await std::move(waiting);
      }
      if (inspectFailure) inspectFailure();
      co_return *comparison;
    };
    if (staging) {
      services.stageExistingCandidate = [this]() -> Task<recovery::PersonalRecoveryOperationStatus> {
        ++stagings;
        if (hold) {
          Task<void> waiting = gate_.future();
          co_await std::move(waiting);
        }
        if (stageFailure) stageFailure();
        co_return *status;
      };
    }
    if (history) {
      services.historyResolutionPanel = [this]() -> std::unique_ptr<Gtk::Widget> {
        ++historyPanels;
        auto panel = std::make_unique<Gtk::Label>("Resolve Personal history");
        panel->get_accessible()->set_name("History resolution");
        return panel;
      };
    }
    return services;
  }

 private:
  Completer<void> gate_;
};

class InspectionPanel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  PersonalRecoveryInspectionPanel& open(bool staging = true, bool history = true) {
    panel_ = std::make_unique<PersonalRecoveryInspectionPanel>(script_.services(staging, history));
    window_.hold(*panel_);
    return *panel_;
  }
  void inspect() {
    const int before = script_.inspections;
    click(panel_->inspectButton());
    ASSERT_TRUE(testing::runUntil([&] { return script_.inspections > before && !panel_->busy(); }));
    testing::pumpEvents();
  }
  void stage() {
    ASSERT_TRUE(shows(panel_->stageButton()));
    const int before = script_.stagings;
    click(*panel_->stageButton());
    ASSERT_TRUE(testing::runUntil([&] { return script_.stagings > before && !panel_->busy(); }));
    testing::pumpEvents();
  }

  ScriptedRecovery script_;
  PanelWindow window_;
  std::unique_ptr<PersonalRecoveryInspectionPanel> panel_;
};

TEST_F(InspectionPanel, StartsWithTheInspectButtonAloneAndShowsTheComparisonOfAnInspection) {
  script_.comparison = comparisonOf(agreeingServer());
  PersonalRecoveryInspectionPanel& panel = open();
  EXPECT_EQ(panel.inspectButton().label().get_text(), "Inspect server safely");
  EXPECT_FALSE(shows(panel.stageButton()));
  EXPECT_FALSE(shows(panel.summaryLabel()));
  EXPECT_FALSE(shows(panel.messageLabel()));

  inspect();
  EXPECT_EQ(textOf(panel.summaryLabel()),
            "Server authority and history are compatible with the local recovery source. Recovery remains pending.");
  EXPECT_FALSE(shows(panel.comparisonCard()));
  EXPECT_EQ(textOf(panel.countsBlock()),
            "Outcome: compatible\nServer Personal records: 3 (tombstones: 1)\nTeam workspaces affected: 2");
  EXPECT_EQ(textOf(panel.readOnlyLabel()), "Inspection is read-only. Sync remains blocked.");
  ASSERT_TRUE(shows(panel.stageButton()));
  EXPECT_EQ(panel.stageButton()->get_accessible()->get_name(), "Stage existing candidate");
  EXPECT_FALSE(shows(panel.historyResolution())) << "the operation is still staging";
  EXPECT_FALSE(shows(panel.operationSentence()));
}

TEST_F(InspectionPanel, AServerDiagnosticAloneShowsItsCardCompatibleAndNoStaging) {
  InspectionState server = agreeingServer();
  server.diagnostics = {recovery::PersonalCryptoDiagnostic(recovery::PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
                                                           recovery::PersonalCryptoDiagnosticAction::restoreKeyMaterial,
                                                           "server.personal_recovery.inspection")
                            .toJson()};
  script_.comparison = comparisonOf(server);
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  EXPECT_EQ(textOf(panel.summaryLabel()),
            "Server inspection found a Personal cryptographic condition. Recovery remains blocked until its "
            "diagnostic action is completed.");
  ASSERT_TRUE(shows(panel.comparisonCard()));
  EXPECT_EQ(panel.comparisonCard()->summaryLabel(), nullptr) << "no category headline";
  EXPECT_NE(textOf(&panel.comparisonCard()->supportCodeLabel()).find("server.personal_recovery.inspection"),
            std::string::npos);
  EXPECT_EQ(textOf(panel.countsBlock()).substr(0, 20), "Outcome: compatible\n");
  EXPECT_FALSE(shows(panel.stageButton()));
}

TEST_F(InspectionPanel, AHistoryWithoutCountsAndAnIssueShowUnavailableAndTheIssueName) {
  InspectionState server = agreeingServer();
  server.history = OJson{{"status", "unavailable"},
                         {"contract", "personal_history_checkpoint.v1"},
                         {"digest", nullptr},
                         {"record_count", nullptr},
                         {"tombstone_count", nullptr}};
  server.principal = "someone-else";
  script_.comparison = comparisonOf(server);
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  const std::string counts = textOf(panel.countsBlock());
  EXPECT_EQ(counts.substr(0, counts.find('\n')), "Outcome: identityMismatch");
  EXPECT_NE(counts.find("Server Personal records: unavailable (tombstones: unavailable)"), std::string::npos)
      << counts;
  EXPECT_FALSE(shows(panel.stageButton())) << "an incompatible comparison offers no staging";
}

TEST_F(InspectionPanel, AFailedInspectionShowsItsMessageAndCard) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::string message;
    const char* origin;
  };
  const recovery::PersonalCryptoDiagnostic reported(
      recovery::PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
      recovery::PersonalCryptoDiagnosticAction::restoreKeyMaterial, "desktop.personal_recovery.inspection");
  const Case cases[] = {
      {"inspection exception",
       [reported] { throw recovery::PersonalRecoveryInspectionException(reported); }, reported.userMessage(),
       "desktop.personal_recovery.inspection"},
      {"anything else", [] { throw std::runtime_error("socket closed"); }, kInspectionFailedMessage,
       "desktop.personal_recovery.inspection_response"},
  };
  script_.comparison = comparisonOf(agreeingServer());
  PersonalRecoveryInspectionPanel& panel = open();
  for (const Case& c : cases) {
    script_.inspectFailure = c.failure;
    inspect();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message) << c.name;
    ASSERT_TRUE(shows(panel.messageCard())) << c.name;
    EXPECT_EQ(panel.messageCard()->diagnostic().origin(), c.origin) << c.name;
    EXPECT_EQ(panel.messageCard()->summaryLabel(), nullptr) << c.name;
    EXPECT_FALSE(shows(panel.summaryLabel())) << c.name;
    EXPECT_EQ(textOf(panel.messageLabel()).find("socket"), std::string::npos) << "no raw error text";
  }
}

TEST_F(InspectionPanel, StagingShowsTheOperationAndTheHistoryResolutionWithoutANewInspection) {
  script_.comparison = comparisonOf(agreeingServer());
  script_.status = operationStatus("candidate_staged", 5);
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  stage();
  EXPECT_EQ(script_.inspections, 1);
  EXPECT_EQ(textOf(panel.operationSentence()),
            "The existing recovery candidate is staged and verified for the currently observed Personal data keys. "
            "It is not authoritative.");
  EXPECT_EQ(textOf(panel.operationBlock()),
            "Operation state: candidate_staged\nVerified steps: 5\nSync remains blocked; no Personal authority was "
            "changed.");
  EXPECT_TRUE(shows(panel.historyResolution()));
  EXPECT_TRUE(shows(panel.summaryLabel())) << "staging keeps the comparison";

  // A new inspection keeps the operation's state on screen.
  inspect();
  EXPECT_TRUE(shows(panel.operationSentence()));
  EXPECT_TRUE(shows(panel.historyResolution()));
}

TEST_F(InspectionPanel, EachOperationStateHasItsSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"blocked",
       "Recovery candidate staging is blocked. Local recovery remains pending and ordinary sync stays disabled."},
      {"conflicting", "Competing recovery candidates require explicit resolution. No candidate was selected."},
      {"abandoned",
       "This recovery operation is abandoned. Staged keys may still be retained and no rollback is implied."},
      {"staging", "Recovery candidate staging is incomplete. Local recovery remains pending and non-authoritative."},
  };
  script_.comparison = comparisonOf(agreeingServer());
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  for (const auto& [state, sentence] : cases) {
    script_.status = operationStatus(state, 1);
    stage();
    EXPECT_EQ(textOf(panel.operationSentence()), sentence) << state;
    EXPECT_FALSE(shows(panel.historyResolution())) << state;
  }
}

TEST_F(InspectionPanel, AnInspectionThatFindsAStagedOperationShowsTheHistoryResolutionOnlyWhenOffered) {
  InspectionState server = agreeingServer();
  server.operations = {operationElement("candidate_staged")};
  script_.comparison = comparisonOf(server);
  PersonalRecoveryInspectionPanel& offered = open();
  inspect();
  EXPECT_TRUE(shows(offered.historyResolution()));

  panel_.reset();
  PanelWindow other;
  panel_ = std::make_unique<PersonalRecoveryInspectionPanel>(script_.services(true, /*history=*/false));
  other.hold(*panel_);
  inspect();
  EXPECT_EQ(panel_->historyResolution(), nullptr);
}

TEST_F(InspectionPanel, AFailedStagingShowsItsMessageAndCard) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    const char* message;
    const char* origin;
    const char* code;  // in the support code
  };
  const std::string summary = comparisonOf(agreeingServer()).safeSummary();
  const Case cases[] = {
      {"operation exception",
       [summary] { throw recovery::PersonalRecoveryOperationException("inspection_comparison_failed", summary); },
       summary.c_str(), "desktop.personal_recovery.operation", "inspection_comparison_failed"},
      {"its own inspection failed",
       [] {
         throw recovery::PersonalRecoveryInspectionException(recovery::PersonalCryptoDiagnostic::unknown(
             recovery::PersonalCryptoDiagnosticAction::retryInspection, "desktop.personal_recovery.inspection"));
       },
       kStagingFailedMessage, "desktop.personal_recovery.operation.unknown", "unknownFailClosed"},
  };
  script_.comparison = comparisonOf(agreeingServer());
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  for (const Case& c : cases) {
    script_.stageFailure = c.failure;
    stage();
    EXPECT_EQ(textOf(panel.messageLabel()), c.message) << c.name;
    ASSERT_TRUE(shows(panel.messageCard())) << c.name;
    EXPECT_EQ(panel.messageCard()->diagnostic().origin().rfind(c.origin, 0), 0u) << c.name;
    const std::string code = textOf(&panel.messageCard()->supportCodeLabel());
    EXPECT_NE(code.find(c.origin), std::string::npos) << code;
    if (std::string(c.code) == "unknownFailClosed") {
      EXPECT_EQ(panel.messageCard()->diagnostic().category(),
                recovery::PersonalCryptoDiagnosticCategory::unknownFailClosed);
    } else {
      EXPECT_NE(code.find(c.code), std::string::npos) << code;
    }
    EXPECT_FALSE(shows(panel.operationSentence())) << c.name;
    EXPECT_TRUE(shows(panel.summaryLabel())) << "the comparison stays";
  }
}

TEST_F(InspectionPanel, WhileAnInspectionRunsTheComparisonIsGoneAndNoPressStartsAnother) {
  script_.comparison = comparisonOf(agreeingServer());
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  ASSERT_TRUE(shows(panel.stageButton()));

  script_.hold = true;
  click(panel.inspectButton());
  ASSERT_TRUE(testing::runUntil([&] { return script_.inspections == 2; }));
  ASSERT_TRUE(testing::runUntil([&] { return panel.inspectButton().spinning(); }));
  EXPECT_EQ(panel.inspectButton().label().get_text(), "Inspecting\u2026");
  EXPECT_FALSE(panel.inspectButton().get_sensitive());
  EXPECT_FALSE(shows(panel.stageButton())) << "the comparison was cleared";
  EXPECT_FALSE(shows(panel.summaryLabel()));
  // A second press and Enter on the focused button while it runs.
  ASSERT_TRUE(xdotool("click --repeat 2 --delay 30 1"));
  press("Return");
  testing::pumpEvents();
  script_.release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy(); }));
  EXPECT_EQ(script_.inspections, 2);
  EXPECT_EQ(panel.inspectButton().label().get_text(), "Inspect server safely");
  EXPECT_TRUE(shows(panel.stageButton()));
}

TEST_F(InspectionPanel, APressedStagingRunsOnceAndRefusesInspectionMeanwhile) {
  script_.comparison = comparisonOf(agreeingServer());
  script_.status = operationStatus("candidate_staged", 5);
  PersonalRecoveryInspectionPanel& panel = open();
  inspect();
  script_.hold = true;
  ASSERT_TRUE(shows(panel.stageButton()));
  Gtk::Button& staging = *panel.stageButton();
  click(staging);
  ASSERT_TRUE(xdotool("click --repeat 2 --delay 30 1"));
  press("Return");
  ASSERT_TRUE(testing::runUntil([&] { return panel.busy(); }));
  EXPECT_EQ(dynamic_cast<ProgressButton&>(staging).label().get_text(), "Staging existing candidate\u2026");
  EXPECT_FALSE(panel.inspectButton().get_sensitive()) << "no inspection while staging runs";
  click(panel.inspectButton());
  script_.release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy(); }));
  testing::pumpEvents();
  EXPECT_EQ(script_.stagings, 1);
  EXPECT_EQ(script_.inspections, 1);
}

}  // namespace
}  // namespace qv::recovery_screens
