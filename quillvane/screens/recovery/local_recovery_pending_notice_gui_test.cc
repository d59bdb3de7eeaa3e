// The pending-recovery notice and its loader: what each hold condition
// shows, the panels in their order where their services are registered,
// and nothing for a session without the sync state holder or a failed
// inspection.
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/di/di.h"
#include "quillvane/screens/recovery/local_only_completion_panel.h"
#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/server_completion_resume_panel.h"
#include "quillvane/screens/recovery/testing/history_resolution_fixtures.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using Reason = recovery_hold::LocalRecoveryBlockerReason;
using Journal = journals::PersonalRecoveryCompletionJournal;
using Phase = journals::PersonalRecoveryCompletionPhase;

Journal journalAt(Phase phase, bool localOnly, nlohmann::ordered_json outcomes = nlohmann::ordered_json::array()) {
  Journal journal;
  journal.profileId = "p_1";
  journal.operationId = "op-1";
  journal.holdGeneration = localOnly ? "local-only" : "3";
  journal.phase = phase;
  journal.teamGrantOutcomes = std::move(outcomes);
  return journal;
}

nlohmann::ordered_json outcome(const char* workspace, const char* status) {
  return {{"workspace_id", workspace}, {"status", status}};
}

// A journal reader answering `journal`, or failing when `fails` is set.
CompletionJournalReader readerOf(std::optional<Journal> journal, bool fails = false, int* reads = nullptr) {
  return [journal, fails, reads]() -> Task<std::optional<Journal>> {
    if (reads) ++*reads;
    if (fails) throw std::runtime_error("Malformed recovery completion journal.");
    co_return journal;
  };
}

std::unique_ptr<Gtk::Widget> namedPanel(const char* name) {
  auto label = std::make_unique<Gtk::Label>(name);
  label->set_name(name);
  return label;
}

class PendingNotice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  LocalRecoveryPendingNoticeServices services(bool withPanels) {
    LocalRecoveryPendingNoticeServices services;
    services.inspectHold = [this]() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
      if (failInspection_) throw std::runtime_error("keyring locked");
      co_return inspection_;
    };
    if (!withPanels) return services;
    auto panel = [this](std::string name) {
      return [this, name]() -> std::unique_ptr<Gtk::Widget> {
        built_.push_back(name);
        auto label = std::make_unique<Gtk::Label>(name);
        label->set_name(name);
        return label;
      };
    };
    services.rollbackPanel = panel("rollback");
    services.inspectionPanel = panel("inspection");
    services.identityRepairPanel = panel("identity");
    services.candidateResolutionPanel = panel("candidates");
    services.localOnlyCompletionPanel = panel("local-only");
    services.serverCompletionResumePanel = panel("server-resume");
    return services;
  }
  LocalRecoveryPendingNoticeLoader& load(LocalRecoveryPendingNoticeServices services) {
    loader_ = std::make_unique<LocalRecoveryPendingNoticeLoader>(std::move(services));
    window_.hold(*loader_);
    EXPECT_TRUE(testing::runUntil([&] { return loader_->settled(); }));
    testing::pumpEvents();
    return *loader_;
  }
  void holdWith(Reason reason, bool state) {
    inspection_.reason = reason;
    inspection_.state.reset();
    if (state) inspection_.state = pendingState();
  }
  std::vector<std::string> shownPanels() {
    std::vector<std::string> names;
    for (const auto& panel : loader_->notice()->panels()) {
      if (panel->get_mapped()) names.push_back(panel->get_name());
    }
    return names;
  }

  PersonalRecoveryCompletionOutcomeNotice& showOutcome(std::optional<Journal> journal, bool fails = false) {
    PersonalRecoveryCompletionOutcomeServices services;
    services.readCompletionJournal = readerOf(std::move(journal), fails);
    services.localOnlyCompletionPanel = [this] {
      ++panelsBuilt_;
      return namedPanel("local-only");
    };
    services.serverCompletionPanel = [this] {
      ++serverPanelsBuilt_;
      return namedPanel("server-completion");
    };
    if (outcome_) window_.release(*outcome_);
    outcome_ = std::make_unique<PersonalRecoveryCompletionOutcomeNotice>(std::move(services));
    window_.hold(*outcome_);
    EXPECT_TRUE(testing::runUntil([&] { return outcome_->settled(); }));
    testing::pumpEvents();
    return *outcome_;
  }
  std::vector<std::string> followUpLines() {
    std::vector<std::string> texts;
    for (const auto& line : outcome_->followUpLabels()) {
      if (line->get_mapped()) texts.push_back(line->get_text());
    }
    return texts;
  }

  recovery_hold::LocalRecoveryPendingInspection inspection_;
  bool failInspection_ = false;
  std::vector<std::string> built_;
  PanelWindow window_;
  std::unique_ptr<LocalRecoveryPendingNoticeLoader> loader_;
  int panelsBuilt_ = 0;
  int serverPanelsBuilt_ = 0;
  std::unique_ptr<PersonalRecoveryCompletionOutcomeNotice> outcome_;
};

TEST_F(PendingNotice, APendingHoldShowsItsCardAndThePanelsInOrder) {
  holdWith(Reason::pending, true);
  LocalRecoveryPendingNoticeLoader& loader = load(services(true));
  LocalRecoveryPendingNotice* notice = loader.notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(textOf(notice->titleLabel()), "Local recovery pending");
  EXPECT_EQ(notice->get_accessible()->get_name(), "Local recovery pending");
  EXPECT_EQ(textOf(notice->sentenceLabel()),
            "Local recovery is pending. Synchronization stays off until recovery is completed or safely rolled back.");
  EXPECT_EQ(textOf(notice->hintLabel()), kPendingHint);
  ASSERT_TRUE(shows(notice->technicalDetails()));
  EXPECT_FALSE(notice->technicalDetails()->get_expanded());
  EXPECT_EQ(textOf(notice->technicalText()), "Operation: op-1\nState: local_history_committed");
  EXPECT_EQ(shownPanels(), (std::vector<std::string>{"rollback", "inspection", "identity", "candidates", "local-only",
                                                   "server-resume"}));
}

TEST_F(PendingNotice, EachOtherConditionShowsItsTitleAndSentenceAndNoPanel) {
  struct Case {
    Reason reason;
    bool state;
    const char* sentence;
  };
  const Case cases[] = {
      {Reason::legacyCapabilityMissing, true,
       "Local recovery predates same-device backup reopening. It remains pending and blocked; use the displayed "
       "Access Code and supported recovery tooling."},
      {Reason::incomplete, false,
       "Local recovery state is incomplete. Synchronization is blocked to protect retained history."},
      {Reason::malformed, false,
       "Local recovery state is malformed. Synchronization is blocked to protect retained history."},
      {Reason::foreignProfile, false, "Local recovery state belongs to another profile. Synchronization is blocked."},
      {Reason::unsupportedVersion, false,
       "Local recovery state uses an unsupported version. Synchronization is blocked."},
  };
  for (const Case& c : cases) {
    holdWith(c.reason, c.state);
    loader_.reset();
    LocalRecoveryPendingNotice* notice = load(services(true)).notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(textOf(notice->titleLabel()), "Local recovery hold needs attention") << c.sentence;
    EXPECT_EQ(textOf(notice->sentenceLabel()), c.sentence);
    EXPECT_EQ(shows(notice->hintLabel()), c.state) << c.sentence;
    EXPECT_EQ(shows(notice->technicalDetails()), c.state) << c.sentence;
    EXPECT_TRUE(notice->panels().empty()) << c.sentence;
  }
  EXPECT_TRUE(built_.empty()) << "no panel is built for a hold that is not pending";
}

TEST_F(PendingNotice, APendingHoldWithoutRecoveryServicesShowsTheCardAlone) {
  holdWith(Reason::pending, true);
  LocalRecoveryPendingNotice* notice = load(services(false)).notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(shows(notice->hintLabel()));
  EXPECT_TRUE(shows(notice->technicalDetails()));
  EXPECT_TRUE(notice->panels().empty());
}

TEST_F(PendingNotice, NoHoldLeavesOnlyTheRollbackResumeNotice) {
  holdWith(Reason::none, false);
  LocalRecoveryPendingNotice* notice = load(services(true)).notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice->resumeNotice(), nullptr);
  EXPECT_EQ(notice->titleLabel(), nullptr);
  EXPECT_TRUE(built_.empty());
  EXPECT_LE(notice->get_allocated_height(), 1) << "with no rollback to finish it takes no space";
}

TEST_F(PendingNotice, WithoutTheSyncStateHolderOrWithAFailedInspectionNothingIsShown) {
  LocalRecoveryPendingNoticeServices none = services(true);
  none.inspectHold = nullptr;
  EXPECT_EQ(load(std::move(none)).notice(), nullptr);
  failInspection_ = true;
  holdWith(Reason::pending, true);
  loader_.reset();
  EXPECT_EQ(load(services(true)).notice(), nullptr);
  EXPECT_TRUE(built_.empty());
}

TEST_F(PendingNotice, TheLoaderPutsTheCompletionOutcomeAboveTheHoldNotice) {
  holdWith(Reason::pending, true);
  LocalRecoveryPendingNoticeServices withOutcome = services(false);
  withOutcome.completionOutcome.readCompletionJournal = readerOf(journalAt(Phase::localAdopted, true));
  LocalRecoveryPendingNoticeLoader& loader = load(std::move(withOutcome));
  ASSERT_TRUE(testing::runUntil([&] { return loader.outcomeNotice().settled(); }));
  testing::pumpEvents();
  ASSERT_NE(loader.notice(), nullptr);
  EXPECT_EQ(textOf(loader.outcomeNotice().headingLabel()), kLocalCleanupReady);
  std::vector<Gtk::Widget*> order = loader.get_children();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], &loader.outcomeNotice());
  EXPECT_EQ(order[1], loader.notice());
  int outcomeY = 0;
  int noticeY = 0;
  loader.outcomeNotice().translate_coordinates(loader, 0, 0, outcomeY, outcomeY);
  loader.notice()->translate_coordinates(loader, 0, 0, noticeY, noticeY);
  EXPECT_LT(outcomeY, noticeY);
}

TEST_F(PendingNotice, WithoutTheSyncStateHolderTheLoaderReadsNoCompletionJournal) {
  int reads = 0;
  LocalRecoveryPendingNoticeServices none = services(false);
  none.inspectHold = nullptr;
  none.completionOutcome.readCompletionJournal = readerOf(journalAt(Phase::localAdopted, true), false, &reads);
  LocalRecoveryPendingNoticeLoader& loader = load(std::move(none));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(loader.outcomeNotice().headingLabel(), nullptr);
}

TEST_F(PendingNotice, ACompletedJournalListsOnlyTheWorkspacesThatStillNeedTheirGrant) {
  PersonalRecoveryCompletionOutcomeNotice& notice =
      showOutcome(journalAt(Phase::completed, false,
                     {outcome("ws-verified", "verified"), outcome("ws-none", "not_needed"),
                      outcome("ws-admin", "requires_admin"), outcome("ws-<b>&", "unavailable")}));
  EXPECT_TRUE(shows(notice.headingLabel()));
  EXPECT_EQ(textOf(notice.headingLabel()), "Team access follow-up is still required.");
  EXPECT_EQ(notice.get_accessible()->get_name(), "Team access follow-up is still required.");
  EXPECT_EQ(followUpLines(), (std::vector<std::string>{
                         "ws-admin: requires_admin \u2014 reconnect or ask a workspace admin to restore the grant.",
                         "ws-<b>&: unavailable \u2014 reconnect or ask a workspace admin to restore the grant."}));
  EXPECT_EQ(notice.localOnlyPanel(), nullptr);
  EXPECT_EQ(panelsBuilt_, 0);
}

TEST_F(PendingNotice, EachJournalShowsTheCardItsPhaseAndKindCallFor) {
  struct Case {
    const char* name;
    std::optional<Journal> journal;
    bool fails;
    const char* heading;  // nullptr: nothing shown
    bool panel;
    bool serverPanel = false;
  };
  const nlohmann::ordered_json fine = {outcome("ws-1", "verified"), outcome("ws-2", "not_needed")};
  const nlohmann::ordered_json blocked = {outcome("ws-1", "requires_admin")};
  const Case cases[] = {
      {"no journal", std::nullopt, false, nullptr, false},
      {"unreadable journal", std::nullopt, true, nullptr, false},
      {"local-only, unfinished", journalAt(Phase::pendingCleared, true), false, kLocalCleanupReady, true},
      {"local-only, just adopted", journalAt(Phase::localAdopted, true), false, kLocalCleanupReady, true},
      {"local-only, completed", journalAt(Phase::completed, true, fine), false, nullptr, false},
      {"local-only, completed, blocked", journalAt(Phase::completed, true, blocked), false, kTeamFollowUpHeading,
       false},
      {"server, unfinished, blocked", journalAt(Phase::serverCompleted, false, blocked), false, nullptr, false},
      // Once the hold is cleared no pending notice is left to resume from.
      {"server, stopped after clearing the hold", journalAt(Phase::pendingCleared, false), false,
       kServerCompletionReady, false, true},
      {"server, stopped before its sync was verified", journalAt(Phase::ordinarySyncVerified, false, blocked), false,
       kServerCompletionReady, false, true},
      {"server, stopped while the hold stands", journalAt(Phase::localMaterialCleaned, false), false, nullptr, false},
      {"server, completed, all granted", journalAt(Phase::completed, false, fine), false, nullptr, false},
  };
  for (const Case& c : cases) {
    panelsBuilt_ = 0;
    serverPanelsBuilt_ = 0;
    PersonalRecoveryCompletionOutcomeNotice& notice = showOutcome(c.journal, c.fails);
    if (c.heading == nullptr) {
      EXPECT_EQ(notice.headingLabel(), nullptr) << c.name;
      EXPECT_LE(notice.get_allocated_height(), 1) << c.name << ": takes no space";
    } else {
      EXPECT_TRUE(shows(notice.headingLabel())) << c.name;
      EXPECT_EQ(textOf(notice.headingLabel()), c.heading) << c.name;
    }
    EXPECT_EQ(panelsBuilt_, c.panel ? 1 : 0) << c.name;
    EXPECT_EQ(shows(notice.localOnlyPanel()), c.panel) << c.name;
    EXPECT_EQ(serverPanelsBuilt_, c.serverPanel ? 1 : 0) << c.name;
    EXPECT_EQ(shows(notice.serverCompletionPanel()), c.serverPanel) << c.name;
  }
}

TEST_F(PendingNotice, WithNeitherCompletionServiceNothingIsRead) {
  outcome_ = std::make_unique<PersonalRecoveryCompletionOutcomeNotice>(PersonalRecoveryCompletionOutcomeServices{});
  window_.hold(*outcome_);
  EXPECT_TRUE(outcome_->settled());
  EXPECT_EQ(outcome_->headingLabel(), nullptr);
}

TEST_F(PendingNotice, OnlyAnUnfinishedServerCompletionOffersTheResumedCompletionPanel) {
  struct Case {
    const char* name;
    std::optional<Journal> journal;
    bool fails;
    bool panel;
  };
  const Case cases[] = {
      {"no journal", std::nullopt, false, false},
      {"unreadable journal", std::nullopt, true, false},
      {"server, interrupted after its server step", journalAt(Phase::serverCompleted, false), false, true},
      {"server, killed at pendingCleared", journalAt(Phase::pendingCleared, false), false, true},
      {"server, completed while the hold remains", journalAt(Phase::completed, false), false, false},
      {"local-only, unfinished", journalAt(Phase::localAdopted, true), false, false},
  };
  for (const Case& c : cases) {
    int built = 0;
    ServerCompletionResumeServices services;
    services.readCompletionJournal = readerOf(c.journal, c.fails);
    services.completionPanel = [&built] {
      ++built;
      return namedPanel("completion");
    };
    ServerCompletionResumePanel panel(std::move(services));
    window_.hold(panel);
    ASSERT_TRUE(testing::runUntil([&] { return panel.settled(); })) << c.name;
    testing::pumpEvents();
    EXPECT_EQ(built, c.panel ? 1 : 0) << c.name;
    EXPECT_EQ(shows(panel.completionPanel()), c.panel) << c.name;
    EXPECT_EQ(panel.get_mapped(), c.panel) << c.name;
    window_.release(panel);
  }
}

class LocalOnlyJournal : public recovery::PersonalRecoveryLocalOnlyCompletion {
 public:
  std::optional<Journal> journal;
  int reads = 0;
  Task<bool> isEligible() override { co_return false; }
  Task<bool> isReadyToComplete() override { co_return false; }
  Task<void> complete() override { co_return; }
  Task<std::optional<Journal>> readCompletionJournal() override {
    ++reads;
    co_return journal;
  }
};

TEST_F(PendingNotice, TheSessionReadsTheJournalThroughTheServerCompletionElseTheLocalOnlyOne) {
  Di::resetForTesting();
  EXPECT_FALSE(sessionCompletionOutcomeServices().readCompletionJournal);
  EXPECT_FALSE(sessionServerCompletionResumeServices().readCompletionJournal);
  EXPECT_FALSE(sessionLocalRecoveryPendingNoticeServices().inspectHold) << "no sync state holder, no notice";

  auto localOnly = std::make_shared<LocalOnlyJournal>();
  localOnly->journal = journalAt(Phase::localAdopted, true);
  Di::container().registerInstance<recovery::PersonalRecoveryLocalOnlyCompletion>(localOnly);
  {
    PersonalRecoveryCompletionOutcomeNotice notice;
    window_.hold(notice);
    ASSERT_TRUE(testing::runUntil([&] { return notice.settled(); }));
    testing::pumpEvents();
    EXPECT_EQ(localOnly->reads, 1);
    EXPECT_EQ(textOf(notice.headingLabel()), kLocalCleanupReady);
    EXPECT_NE(dynamic_cast<LocalOnlyCompletionPanel*>(notice.localOnlyPanel()), nullptr);
    window_.release(notice);
  }
  EXPECT_FALSE(sessionServerCompletionResumeServices().readCompletionJournal);

  auto server = std::make_shared<ScriptedCompletion>();
  server->journal = journalAt(Phase::pendingCleared, false);
  Di::container().registerInstance<recovery::PersonalRecoveryCompletionOrchestrator>(server);
  {
    PersonalRecoveryCompletionOutcomeNotice notice;
    window_.hold(notice);
    ASSERT_TRUE(testing::runUntil([&] { return notice.settled(); }));
    testing::pumpEvents();
    EXPECT_GE(server->journalReads, 1);
    EXPECT_EQ(localOnly->reads, 1) << "the server completion's reader comes first";
    // Stopped past the hold: the server completion's own panel resumes it.
    EXPECT_EQ(textOf(notice.headingLabel()), kServerCompletionReady);
    EXPECT_NE(dynamic_cast<PersonalRecoveryCompletionPanel*>(notice.serverCompletionPanel()), nullptr);
    window_.release(notice);
  }
  {
    ServerCompletionResumePanel resume;
    window_.hold(resume);
    ASSERT_TRUE(testing::runUntil([&] { return resume.settled(); }));
    testing::pumpEvents();
    EXPECT_NE(dynamic_cast<PersonalRecoveryCompletionPanel*>(resume.completionPanel()), nullptr);
    window_.release(resume);
  }
  Di::resetForTesting();
}

}  // namespace
}  // namespace qv::recovery_screens
