// "Update older records" as a person meets it: the title and description
// of each published state, the scope, blocker and progress lines, the
// display-safe error texts, and the three buttons clicked on the X display,
// over the real orchestrator and worker with the ticket service scripted.
#include "quillvane/screens/encryption_settings/widgets/historical_reencryption_jobs_card.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/testing/data_access_world.h"
#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"
#include "quillvane/utils/app_logger.h"

namespace qv::encryption_settings {
namespace {

using epochs::HistoricalReencryptionJobStateKind;
using epochs::HistoricalReencryptionScope;
using epochs::HistoricalReencryptionTicket;
using epochs::HistoricalReencryptionUiState;
using Kind = HistoricalReencryptionJobStateKind;

class NullSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view) override {}
};

// The ticket service: one list of tickets, or the failures queued for the
// next lists. A claim marks the ticket claimed by the caller.
class ScriptedTickets final : public epochs::HistoricalReencryptionTicketPortal {
 public:
  Task<std::vector<HistoricalReencryptionTicket>> listTickets(HistoricalReencryptionScope scope,
                                                              std::optional<std::string>) override {
    if (scope == HistoricalReencryptionScope::workspace) co_return std::vector<HistoricalReencryptionTicket>{};
    ++lists;
    if (!failures.empty()) {
      std::exception_ptr failure = failures.front();
      failures.pop_front();
      std::rethrow_exception(failure);
    }
    co_return tickets;
  }
  Task<HistoricalReencryptionTicket> claimTicket(std::string id, std::string clientId) override {
    HistoricalReencryptionTicket& ticket = find(id);
    ticket.status = "claimed";
    ticket.claimClientId = clientId;
    ticket.leaseExpiresAt = SystemClock::instance().now() + std::chrono::minutes(5);
    ++ticket.generation;
    co_return ticket;
  }
  Task<HistoricalReencryptionTicket> heartbeat(std::string id, std::string, std::int64_t) override {
    co_return find(id);
  }
  Task<HistoricalReencryptionTicket> progress(std::string id, std::string, std::int64_t, std::string, std::int64_t,
                                              std::int64_t) override {
    co_return find(id);
  }
  Task<HistoricalReencryptionTicket> blocker(std::string id, std::string code, std::string, std::string,
                                             std::int64_t) override {
    HistoricalReencryptionTicket& ticket = find(id);
    ticket.status = "blocked";
    ticket.blockerCode = code;
    co_return ticket;
  }
  Task<HistoricalReencryptionTicket> complete(std::string id, std::string, std::int64_t) override {
    co_return find(id);
  }
  HistoricalReencryptionTicket& find(const std::string& id) {
    for (HistoricalReencryptionTicket& ticket : tickets) {
      if (ticket.id == id) return ticket;
    }
    throw std::logic_error("no ticket " + id);
  }

  std::vector<HistoricalReencryptionTicket> tickets;
  std::deque<std::exception_ptr> failures;
  int lists = 0;
};

HistoricalReencryptionTicket openTicket() {
  HistoricalReencryptionTicket ticket;
  ticket.id = "t1";
  ticket.scope = HistoricalReencryptionScope::personal;
  ticket.userId = "user-1";
  ticket.sourceDekIds = {"old"};
  ticket.targetDekId = "new";
  ticket.status = "open";
  ticket.generation = 1;
  return ticket;
}

class JobsCard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  JobsCard() {
    epochs::HistoricalReencryptionWorkerCollaborators with;
    with.clientId = "node-1";
    with.log = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<NullSink>());
    with.tickets = tickets_;
    with.fetchWorkspaceIds = []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
    // A claimed ticket stops at its first check, before any key is needed.
    with.isHttpSyncActive = []() -> Task<bool> { co_return false; };
    worker_ = std::make_shared<epochs::HistoricalReencryptionWorker>(std::move(with));
    orchestrator_ = std::make_shared<epochs::HistoricalReencryptionOrchestrator>(worker_);
    options_.guideUrl = "https://quillvane.test/docs/desktop/key-rotation";
    options_.openUrl = [this](std::string url) -> Task<bool> {
      opened_.push_back(url);
      if (openFails_) throw std::runtime_error("no handler");
      co_return openAnswer_;
    };
  }
  ~JobsCard() override {
    window_.close();
    orchestrator_->dispose();
  }

  // The card on a page, so its snack bars have somewhere to go.
  HistoricalReencryptionJobsCard& show(std::optional<HistoricalReencryptionJobsSource> source,
                                       std::map<std::string, std::string> names = {}) {
    card_ = std::make_unique<HistoricalReencryptionJobsCard>(std::move(source), std::move(names), options_);
    status_.answers.umk = false;
    EncryptionSettingsPage& page = window_.show(EncryptionSettingsServices{}, test::isolatedOptions(status_, nullptr));
    page.body().pack_start(*card_, Gtk::PACK_SHRINK);
    card_->show();
    testing::pumpEvents();
    return *card_;
  }
  HistoricalReencryptionJobsCard& showBound() { return show(HistoricalReencryptionJobsSource::of(orchestrator_)); }
  void open(HistoricalReencryptionJobsCard& card) {
    test::click(*card.expander().get_label_widget());
    ASSERT_TRUE(testing::runUntil([&] { return card.expander().get_expanded(); }));
    testing::pumpEvents();
  }
  std::string snackBar() {
    const auto& current = window_.page().snackBarHost().queue().current();
    return current ? current->message : std::string();
  }
  std::string text(Gtk::Label& label) { return label.get_mapped() ? std::string(label.get_text()) : std::string(); }

  std::shared_ptr<ScriptedTickets> tickets_ = std::make_shared<ScriptedTickets>();
  std::shared_ptr<epochs::HistoricalReencryptionWorker> worker_;
  std::shared_ptr<epochs::HistoricalReencryptionOrchestrator> orchestrator_;
  HistoricalReencryptionJobsCardOptions options_;
  std::vector<std::string> opened_;
  bool openAnswer_ = true;
  bool openFails_ = false;
  test::ScriptedStatus status_;
  test::PageWindow window_;
  std::unique_ptr<HistoricalReencryptionJobsCard> card_;
};

TEST_F(JobsCard, WithoutAnOrchestratorOnlyTheGuideIsOffered) {
  HistoricalReencryptionJobsCard& card = show(std::nullopt);
  open(card);
  EXPECT_EQ(text(card.subtitleLabel()), "Update status unavailable");
  EXPECT_EQ(text(card.descriptionLabel()), "Sign in to check for older-record updates.");
  EXPECT_EQ(card.iconName(), "network-offline-symbolic");
  EXPECT_TRUE(card.refreshButton().get_mapped());
  EXPECT_FALSE(card.refreshButton().get_sensitive());
  EXPECT_FALSE(card.runButton()->get_mapped());
  EXPECT_TRUE(card.guideButton().get_sensitive());
  test::click(card.guideButton());
  ASSERT_TRUE(testing::runUntil([&] { return opened_.size() == 1; }));
  EXPECT_EQ(opened_.front(), "https://quillvane.test/docs/desktop/key-rotation");
}

TEST_F(JobsCard, TheGuideThatCannotOpenNamesItsAddress) {
  for (const bool fails : {false, true}) {
    openAnswer_ = false;
    openFails_ = fails;
    HistoricalReencryptionJobsCard& card = show(std::nullopt);
    open(card);
    test::click(card.guideButton());
    ASSERT_TRUE(testing::runUntil([&] { return !snackBar().empty(); }));
    EXPECT_EQ(snackBar(), "Could not open the guide. Visit quillvane.test/docs/desktop/key-rotation.");
    window_.close();
  }
}

TEST_F(JobsCard, BoundItPollsAndRefreshesUntilItGoes) {
  tickets_->tickets = {openTicket()};
  HistoricalReencryptionJobsCard& card = showBound();
  EXPECT_TRUE(orchestrator_->isPolling());
  ASSERT_TRUE(testing::runUntil([&] { return orchestrator_->state().kind == Kind::available; }));
  testing::pumpEvents();
  EXPECT_EQ(tickets_->lists, 1);
  open(card);
  EXPECT_EQ(text(card.subtitleLabel()), "Updates available");
  EXPECT_EQ(text(card.descriptionLabel()), "Start the update on this device when you are ready.");
  EXPECT_EQ(text(card.scopeLabel()), "Scope: Personal records.");
  ASSERT_TRUE(card.runButton()->get_mapped());
  EXPECT_EQ(buttonLabelOf(*card.runButton()), "Update records");
  EXPECT_TRUE(card.runButton()->get_sensitive());

  test::click(card.refreshButton());
  ASSERT_TRUE(testing::runUntil([&] { return tickets_->lists == 2; }));

  // Another orchestrator: the first one's claim ends, the new one polls.
  auto other = std::make_shared<epochs::HistoricalReencryptionOrchestrator>(worker_);
  card.setSource(HistoricalReencryptionJobsSource::of(other));
  EXPECT_FALSE(orchestrator_->isPolling());
  EXPECT_TRUE(other->isPolling());
  card_.reset();
  EXPECT_FALSE(other->isPolling());
  other->dispose();
}

TEST_F(JobsCard, RunningTheJobEndsBlockedAndOffersTryAgain) {
  tickets_->tickets = {openTicket()};
  HistoricalReencryptionJobsCard& card = showBound();
  ASSERT_TRUE(testing::runUntil([&] { return orchestrator_->state().kind == Kind::available; }));
  open(card);
  test::click(*card.runButton());
  ASSERT_TRUE(testing::runUntil([&] { return orchestrator_->state().kind == Kind::blocked; }));
  testing::pumpEvents();
  EXPECT_EQ(text(card.subtitleLabel()), "Update paused");
  EXPECT_EQ(text(card.descriptionLabel()), "Resolve the issue below on this device, then try again.");
  EXPECT_EQ(text(card.blockerLabel()), "Sync is off. Enable sync so updated records can upload, then try again.");
  EXPECT_EQ(card.iconName(), "dialog-error-symbolic");
  ASSERT_TRUE(card.runButton()->get_mapped());
  EXPECT_EQ(buttonLabelOf(*card.runButton()), "Try again");
  EXPECT_TRUE(card.runButton()->get_sensitive());
}

TEST_F(JobsCard, AFailedRefreshShowsADisplaySafeMessage) {
  struct Case {
    std::exception_ptr failure;
    std::string shown;
  };
  const std::string longText(300, 'x');
  const std::vector<Case> cases = {
      {std::make_exception_ptr(epochs::HistoricalReencryptionTicketApiException(500, longText)),
       std::string(240, 'x') + "..."},
      {std::make_exception_ptr(
           epochs::HistoricalReencryptionTicketApiException(502, "<!DOCTYPE html><html><body>Bad</body></html>")),
       "The service returned an unexpected error page. Try again later."},
      {std::make_exception_ptr(std::runtime_error("  Connection refused  ")), "Connection refused"},
  };
  for (const Case& c : cases) {
    tickets_->failures = {c.failure};
    HistoricalReencryptionJobsCard& card = showBound();
    ASSERT_TRUE(testing::runUntil([&] { return orchestrator_->state().kind == Kind::error; }));
    testing::pumpEvents();
    EXPECT_EQ(text(card.subtitleLabel()), "Status unavailable");
    EXPECT_EQ(text(card.loadErrorLabel()), "Could not load update status: " + c.shown);
    EXPECT_TRUE(card.refreshButton().get_sensitive());
    card_.reset();
    window_.close();
  }
}

TEST_F(JobsCard, EachPublishedStateReadsAsItsPresentation) {
  struct Case {
    std::string name;
    Kind kind;
    bool canClaim;
    bool ticket;
    std::string title;
    std::string description;
    std::string run;
    bool refreshOpen;
  };
  const std::vector<Case> cases = {
      {"idle", Kind::idle, false, false, "Update status not checked",
       "Refresh status to check whether older records need updating.", "", true},
      {"loading", Kind::loading, false, false, "Checking for updates",
       "Looking for older records that need updating on this device.", "", false},
      {"running", Kind::running, true, true, "Update in progress",
       "Keep Quillvane open while this device updates records.", "", false},
      {"blocked elsewhere", Kind::blocked, false, true, "Update paused",
       "Resolve the issue below, then refresh status on this device.", "", true},
      {"blocked here", Kind::blocked, true, true, "Update paused",
       "Resolve the issue below on this device, then try again.", "Try again", true},
      {"waiting, no ticket", Kind::waitingForSync, false, false, "Waiting for sync",
       "No action on this device while sync confirms the update.", "", true},
      {"waiting, another device", Kind::waitingForSync, false, true, "Waiting for sync",
       "No action on this device. Another device is finishing the update.", "", true},
      {"workspace pending", Kind::workspacePending, false, true, "Retained team records pending",
       "No action on this device. Another member or workspace admin must continue.", "", true},
      {"complete", Kind::complete, false, true, "Older records updated", "No action needed on this device.", "",
       true},
      {"unavailable", Kind::unavailable, false, false, "No updates needed", "No action needed on this device.", "",
       true},
  };
  for (const Case& c : cases) {
    EventStream<HistoricalReencryptionUiState> states;
    HistoricalReencryptionUiState state;
    state.kind = c.kind;
    state.canClaim = c.canClaim;
    if (c.ticket) state.selectedTicket = openTicket();
    HistoricalReencryptionJobsSource source;
    source.identity = &states;
    source.states = &states;
    source.currentState = [state] { return state; };
    HistoricalReencryptionJobsCard& card = show(source);
    open(card);
    EXPECT_EQ(text(card.subtitleLabel()), c.title) << c.name;
    EXPECT_EQ(text(card.descriptionLabel()), c.description) << c.name;
    EXPECT_EQ(card.runButton()->get_mapped() ? buttonLabelOf(*card.runButton()) : std::string(), c.run) << c.name;
    EXPECT_EQ(card.refreshButton().get_sensitive(), c.refreshOpen) << c.name;
    card_.reset();
    window_.close();
  }
}

TEST_F(JobsCard, ScopeBlockerAndProgressLines) {
  const std::map<std::string, std::string> names = {{"w1", "Studio"}, {"w2", ""}};
  HistoricalReencryptionTicket team = openTicket();
  team.scope = HistoricalReencryptionScope::workspace;
  struct Case {
    std::optional<std::string> workspace;
    std::string scope;
  };
  for (const Case& c : std::vector<Case>{{"w1", "Scope: Team records in Studio."},
                                         {"w2", "Scope: Team records in this workspace."},
                                         {"w9", "Scope: Team records in this workspace."},
                                         {std::nullopt, "Scope: Team records in this workspace."}}) {
    team.workspaceId = c.workspace;
    EXPECT_EQ(historicalReencryptionScopeLine(team, names), c.scope);
  }
  const std::vector<std::pair<std::string, std::string>> blockers = {
      {"missing_source_dek",
       "This device cannot access some older records. Use a device with the needed access, or restore access "
       "first."},
      {"missing_target_active_dek",
       "This device cannot access the current protection. Refresh Personal Access or Team Access, then try again."},
      {"lost_workspace_access",
       "Workspace access changed. Refresh Team Access or ask an admin for help, then try again."},
      {"local_db_failure", "The update did not finish on this device. Resolve the local issue, then try again."},
      {"retryable_failure",
       "The update stopped before completion. Try again when connectivity and access are available."},
      {"quota_exceeded", "This update cannot continue on this device. Review access and try again."},
  };
  for (const auto& [code, message] : blockers) EXPECT_EQ(historicalReencryptionBlockerText(code), message) << code;

  EventStream<HistoricalReencryptionUiState> states;
  HistoricalReencryptionUiState running;
  running.kind = Kind::running;
  running.selectedTicket = team;
  running.selectedTicket->workspaceId = "w1";
  running.liveProgress = epochs::HistoricalReencryptionLiveProgress{"t1", 3, 12, std::string(" <html>oops</html>")};
  running.blockerCode = "quota_exceeded";
  HistoricalReencryptionJobsSource source;
  source.identity = &states;
  source.states = &states;
  source.currentState = [running] { return running; };
  HistoricalReencryptionJobsCard& card = show(source, names);
  open(card);
  EXPECT_EQ(text(card.scopeLabel()), "Scope: Team records in Studio.");
  EXPECT_EQ(text(card.progressLabel()), "3 of 12 records updated");
  EXPECT_DOUBLE_EQ(card.progressBar().get_fraction(), 0.25);
  EXPECT_EQ(text(card.progressMessageLabel()), "The service returned an unexpected error page. Try again later.");
  EXPECT_EQ(text(card.blockerLabel()), "This update cannot continue on this device. Review access and try again.");

  HistoricalReencryptionUiState done = running;
  done.kind = Kind::complete;
  done.liveProgress.reset();
  done.blockerCode.reset();
  states.add(done);
  testing::pumpEvents();
  EXPECT_EQ(text(card.subtitleLabel()), "Older records updated");
  EXPECT_FALSE(card.progressLabel().get_mapped());
  EXPECT_FALSE(card.blockerLabel().get_mapped());
}

TEST_F(JobsCard, DisplaySafeTexts) {
  EXPECT_EQ(displaySafeErrorText("   "), "Unexpected error");
  EXPECT_EQ(displaySafeErrorText(std::string(240, 'a')), std::string(240, 'a'));
  EXPECT_EQ(displaySafeErrorText(std::string(241, 'a')), std::string(240, 'a') + "...");
  // Characters, not bytes: 239 letters and an emoji (two code units) are 241.
  EXPECT_EQ(displaySafeErrorText(std::string(239, 'a') + "\xF0\x9F\x94\x91"), std::string(239, 'a') + "...");
  EXPECT_EQ(displaySafeErrorText("<p>gateway</p><BODY>"),
            "The service returned an unexpected error page. Try again later.");
  EXPECT_EQ(displaySafeErrorText("<HTML lang=en>"), "The service returned an unexpected error page. Try again later.");
}

}  // namespace
}  // namespace qv::encryption_settings
