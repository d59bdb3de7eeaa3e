// Screenshots of the pending-recovery notice, the completion outcome notice
// and the candidate resolution panel as the display shows them, in both
// themes, each reached through the pointer and keyboard with its texts
// checked and shown whole first: build-test/screenshots/recovery-notice-*.png.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/local_only_completion_panel.h"
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"
#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel.h"
#include "quillvane/screens/recovery/testing/candidate_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using encryption_settings::test::typeInto;
using Reason = recovery_hold::LocalRecoveryBlockerReason;

class ReadyCompletion : public recovery::PersonalRecoveryLocalOnlyCompletion {
 public:
  Task<bool> isEligible() override { co_return true; }
  Task<bool> isReadyToComplete() override { co_return true; }
  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override {
    co_return std::nullopt;
  }
  Task<void> complete() override { co_return; }
};

const std::pair<ThemeMode, const char*> kThemes[] = {{ThemeMode::light, "light"}, {ThemeMode::dark, "dark"}};

class RecoveryNoticeScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Without a window manager a shown window does not always grow with its
  // content: each shot takes the content, as it is, to a window of its own.
  void shoot(PanelWindow& from, Gtk::Widget& content, ThemeMode mode, const std::string& name, const char* suffix) {
    SCOPED_TRACE(name);
    from.release(content);
    {
      PanelWindow shot(/*fitted=*/true);
      shot.setTheme(mode);
      shot.hold(content);
      ASSERT_TRUE(testing::runUntil([&] { return content.get_allocated_width() > 1; }));
      testing::waitForFrames(content, 2);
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
      snap(shot.window(), "recovery-notice-" + name + "-" + suffix);
      shot.release(content);
    }
    from.hold(content);
  }

  static recovery_hold::LocalRecoveryPendingInspection inspection(Reason reason, bool withState) {
    recovery_hold::LocalRecoveryPendingInspection inspection;
    inspection.reason = reason;
    if (withState) inspection.state = pendingState();
    return inspection;
  }
};

TEST_F(RecoveryNoticeScreenshots, APendingHoldWithItsPanels) {
  for (auto [mode, suffix] : kThemes) {
    PanelWindow window;
    window.setTheme(mode);
    auto coordinator = std::make_shared<ScriptedCandidateCoordinator>();
    auto completion = std::make_shared<ReadyCompletion>();
    LocalRecoveryPendingNoticeServices services;
    services.candidateResolutionPanel = [coordinator] {
      return std::make_unique<PersonalRecoveryCandidateResolutionPanel>(coordinator);
    };
    services.localOnlyCompletionPanel = [completion] { return std::make_unique<LocalOnlyCompletionPanel>(completion); };
    LocalRecoveryPendingNotice notice(inspection(Reason::pending, true), services);
    window.hold(notice);
    auto* local = dynamic_cast<LocalOnlyCompletionPanel*>(notice.panels().at(1).get());
    ASSERT_NE(local, nullptr);
    ASSERT_TRUE(testing::runUntil([&] { return shows(&local->completeButton()); }));
    EXPECT_EQ(textOf(notice.titleLabel()), "Local recovery pending");
    EXPECT_EQ(textOf(notice.hintLabel()), kPendingHint);
    EXPECT_EQ(notice.technicalDetails()->get_label(), "Technical details");
    auto* candidates = dynamic_cast<PersonalRecoveryCandidateResolutionPanel*>(notice.panels().at(0).get());
    ASSERT_NE(candidates, nullptr);
    EXPECT_EQ(candidates->inspectButton().label().get_text(), "Inspect candidates");
    shoot(window, notice, mode, "pending", suffix);
  }
}

TEST_F(RecoveryNoticeScreenshots, AMalformedHoldAndALegacyHoldWithItsDetailsOpen) {
  for (auto [mode, suffix] : kThemes) {
    PanelWindow window;
    window.setTheme(mode);
    LocalRecoveryPendingNotice attention(inspection(Reason::malformed, false), LocalRecoveryPendingNoticeServices{});
    window.hold(attention);
    EXPECT_EQ(textOf(attention.titleLabel()), "Local recovery hold needs attention");
    EXPECT_EQ(textOf(attention.sentenceLabel()),
              "Local recovery state is malformed. Synchronization is blocked to protect retained history.");
    EXPECT_EQ(attention.hintLabel(), nullptr);
    shoot(window, attention, mode, "attention", suffix);
    window.release(attention);

    LocalRecoveryPendingNotice legacy(inspection(Reason::legacyCapabilityMissing, true),
                                      LocalRecoveryPendingNoticeServices{});
    window.hold(legacy);
    click(*legacy.technicalDetails()->get_label_widget());
    ASSERT_TRUE(testing::runUntil([&] { return legacy.technicalDetails()->get_expanded(); }));
    ASSERT_TRUE(testing::runUntil([&] { return shows(legacy.technicalText()); }));
    EXPECT_EQ(textOf(legacy.technicalText()), "Operation: op-1\nState: local_history_committed");
    EXPECT_EQ(textOf(legacy.hintLabel()), kPendingHint);
    EXPECT_TRUE(legacy.panels().empty());
    shoot(window, legacy, mode, "legacy", suffix);
  }
}

TEST_F(RecoveryNoticeScreenshots, TeamAccessFollowUpAfterACompletion) {
  for (auto [mode, suffix] : kThemes) {
    PanelWindow window;
    window.setTheme(mode);
    journals::PersonalRecoveryCompletionJournal journal;
    journal.holdGeneration = "3";
    journal.phase = journals::PersonalRecoveryCompletionPhase::completed;
    journal.teamGrantOutcomes = {{{"workspace_id", "ws-design"}, {"status", "verified"}},
                                 {{"workspace_id", "ws-finance"}, {"status", "requires_admin"}},
                                 {{"workspace_id", "ws-ops"}, {"status", "unavailable"}}};
    PersonalRecoveryCompletionOutcomeServices services;
    services.readCompletionJournal = [journal]() -> Task<std::optional<journals::PersonalRecoveryCompletionJournal>> {
      co_return journal;
    };
    PersonalRecoveryCompletionOutcomeNotice notice(services);
    window.hold(notice);
    ASSERT_TRUE(testing::runUntil([&] { return notice.settled(); }));
    testing::pumpEvents();
    EXPECT_EQ(textOf(notice.headingLabel()), kTeamFollowUpHeading);
    ASSERT_EQ(notice.followUpLabels().size(), 2u);
    EXPECT_EQ(notice.followUpLabels()[0]->get_text(),
              "ws-finance: requires_admin \u2014 reconnect or ask a workspace admin to restore the grant.");
    shoot(window, notice, mode, "outcome", suffix);
  }
}

TEST_F(RecoveryNoticeScreenshots, CandidatesListedAndTheirReview) {
  for (auto [mode, suffix] : kThemes) {
    PanelWindow window;
    window.setTheme(mode);
    auto coordinator = std::make_shared<ScriptedCandidateCoordinator>();
    coordinator->overview = [] { return overviewOf({kOtherCandidate}); };
    coordinator->prepared = [](const std::map<std::string, std::string>&) {
      return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}),
                        {{"record-a", {version(kOwnCandidate, "Client call"), version(kOtherCandidate, "  "),
                                       version("server", "Client call", true)}}});
    };
    PersonalRecoveryCandidateResolutionPanel panel(coordinator);
    window.hold(panel);
    click(panel.inspectButton());
    ASSERT_TRUE(testing::runUntil([&] { return panel.rows().size() == 2u && !panel.busy(); }));
    typeInto(*panel.rows()[1]->secretEntry(), "K7QD-M2XA");
    ASSERT_TRUE(shows(panel.contributeButton()));
    EXPECT_EQ(textOf(panel.missingLabel()), kCandidateMissing);
    shoot(window, panel, mode, "candidates", suffix);

    coordinator->overview = [] { return overviewOf({kOwnCandidate, kOtherCandidate}); };
    click(*panel.contributeButton());
    ASSERT_TRUE(testing::runUntil([&] { return shows(panel.prepareButton()) && !panel.busy(); }));
    typeInto(*panel.rows()[1]->secretEntry(), "K7QD-M2XA");
    click(*panel.prepareButton());
    ASSERT_TRUE(testing::runUntil([&] { return shows(panel.authorityField()) && !panel.busy(); }));
    click(*panel.conflicts().at(0).radios.at(2));
    ASSERT_TRUE(testing::runUntil([&] { return shows(panel.confirmCheck()); }));
    click(*panel.confirmCheck());
    ASSERT_TRUE(testing::runUntil([&] { return panel.finalizeButton() && panel.finalizeButton()->get_sensitive(); }));
    EXPECT_EQ(panel.authorityField()->get_text(), "This laptop");
    EXPECT_EQ(panel.conflicts()[0].subtitles[2]->get_text(), "Deleted \u00b7 Client call");
    EXPECT_EQ(panel.conflicts()[0].subtitles[1]->get_text(), "Edited \u00b7 Untitled entry");
    shoot(window, panel, mode, "candidates-review", suffix);
  }
}

}  // namespace
}  // namespace qv::recovery_screens
