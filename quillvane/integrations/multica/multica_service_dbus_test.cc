// The Multica service against the loopback stand-in, with the token in the
// real keyring: discovery, refreshes with their per-workspace filters and
// failures, the published states, and configuration changes that are
// superseded, stored or rolled back.
#include "quillvane/integrations/multica/multica_integration_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "base/http/http_errors.h"
#include "quillvane/integrations/multica/testing/multica_world.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::multica_test {
using namespace qv::multica;
namespace {

using namespace std::chrono_literals;
using qv::test::FakeMultica;
using Fault = FakeMultica::Fault;
using Phase = MulticaConnectionPhase;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr char kOpsId[] = "1c7f4b63-9d20-4e8b-8f3c-4a5d6e7f8091";
constexpr char kWebId[] = "2d8a5c74-0e31-4f9c-9a4d-5b6e7f8091a2";

FakeMultica::Workspace workspaceOf(std::string id, std::string slug, std::string name, std::string issue) {
  FakeMultica::Workspace workspace = FakeMultica::eng();
  workspace.id = std::move(id);
  workspace.slug = std::move(slug);
  workspace.name = std::move(name);
  workspace.issues = {{std::move(issue), "Work in " + workspace.name, FakeMultica::kUserId, "in_progress"}};
  return workspace;
}

// Runs the loop until `condition` holds.
Task<void> waitUntil(std::function<bool()> condition) {
  while (!condition()) co_await sleepFor(5ms);
}

class MulticaService : public ::testing::Test {
 protected:
  MulticaService() {
    subscription_ = service->connectionState().addListener([this] { states.push_back(service->connectionState().value()); });
  }
  ~MulticaService() override { service->dispose(); }

  void discover() { runTask(service->discoverAndConfigure(FakeMultica::kToken, world.fake.baseUrl())); }
  // Three workspaces, all switched on.
  void threeWorkspaces() {
    world.fake.setWorkspaces({FakeMultica::eng(), workspaceOf(kOpsId, "ops", "Ops", "OPS-1"), workspaceOf(kWebId, "web", "Web", "WEB-1")});
    discover();
    const auto workspaces = service->configuration()->workspaces;
    for (const auto& workspace : workspaces) {
      runTask(service->updateWorkspace(workspace.copyWith({.enabled = true})));
    }
  }
  MulticaWorkspaceConfiguration configured(const std::string& id) {
    for (const auto& workspace : service->configuration()->workspaces) {
      if (workspace.id == id) return workspace;
    }
    throw std::runtime_error("no workspace " + id);
  }
  // The named parameter of the last issue request for the workspace, "<none>" without.
  std::string lastIssueParam(const std::string& workspaceId, const std::string& name) const {
    std::string value = "<no request>";
    for (const auto& request : world.fake.requestsOf("/api/issues")) {
      if (request.header("X-Workspace-ID") != workspaceId) continue;
      auto found = request.params.find(name);
      value = found == request.params.end() ? "<none>" : found->second;
    }
    return value;
  }
  const MulticaConnectionState& state() const { return service->connectionState().value(); }
  std::vector<Phase> phases() const {
    std::vector<Phase> seen;
    for (const auto& each : states) seen.push_back(each.phase);
    return seen;
  }
  std::vector<std::string> completion() const { return world.repository->data(); }

  multica::test::MulticaWorld world;
  std::shared_ptr<MulticaIntegrationService> service =
      std::make_shared<MulticaIntegrationService>(world.repository, world.store, world.log);
  std::vector<MulticaConnectionState> states;

 private:
  Subscription subscription_;
};

TEST_F(MulticaService, DiscoveryStoresTheWorkspaceAndConnects) {
  discover();
  EXPECT_EQ(state(), (MulticaConnectionState{Phase::connected, std::nullopt, {}}));
  EXPECT_EQ(states.front(), (MulticaConnectionState{Phase::loading, "Discovering accessible workspaces…", {}}));
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
  ASSERT_TRUE(service->configuration());
  EXPECT_EQ(service->configuration()->serverUrl, world.fake.baseUrl());
  EXPECT_EQ(service->configuration()->currentUserId, FakeMultica::kUserId);
  EXPECT_EQ(world.token(), FakeMultica::kToken);
  auto stored = runTask(world.store->loadConfiguration());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->workspaces.at(0).statuses.size(), 3u) << "the catalog is saved with the workspace";
  const std::string log = world.logText();
  EXPECT_THAT(log, HasSubstr("[MULTICA] event=workspace_refresh_succeeded count=1"));
  EXPECT_THAT(log, Not(HasSubstr(FakeMultica::kToken)));
}

TEST_F(MulticaService, FirstDiscoveryEnablesOnlyTheFirstAndRediscoveryKeepsSettingsByIdOrSlug) {
  world.fake.setWorkspaces({FakeMultica::eng(), workspaceOf(kOpsId, "ops", "Ops", "OPS-1"), workspaceOf(kWebId, "web", "Web", "WEB-1")});
  discover();
  std::vector<bool> enabled;
  for (const auto& workspace : service->configuration()->workspaces) enabled.push_back(workspace.enabled);
  EXPECT_THAT(enabled, ElementsAre(true, false, false));
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));

  runTask(service->updateWorkspace(configured(kOpsId).copyWith({.enabled = true, .statusFilter = MulticaStatusFilter::inProgress})));
  // Ops comes back under a new id with its old slug; a fourth one is new.
  FakeMultica::Workspace ops = workspaceOf("3e9b6d85-1f42-4a0d-8b5e-6c7f8091a2b3", "ops", "Ops", "OPS-1");
  world.fake.setWorkspaces({FakeMultica::eng(), ops, workspaceOf(kWebId, "web", "Web", "WEB-1"),
                            workspaceOf("4fac7e96-2053-4b1e-9c6f-7d8091a2b3c4", "new", "New", "NEW-1")});
  discover();
  const auto& workspaces = service->configuration()->workspaces;
  ASSERT_EQ(workspaces.size(), 4u);
  EXPECT_EQ(workspaces[1].id, ops.id);
  EXPECT_TRUE(workspaces[1].enabled);
  EXPECT_EQ(workspaces[1].statusFilter, MulticaStatusFilter::inProgress);
  EXPECT_FALSE(workspaces[2].enabled);
  EXPECT_FALSE(workspaces[3].enabled) << "a new workspace beside known ones starts switched off";
  EXPECT_THAT(completion(), UnorderedElementsAre("ENG-7@Fix login", "OPS-1@Work in Ops"));
  EXPECT_EQ(lastIssueParam(ops.id, "statuses"), "in_progress");
}

TEST_F(MulticaService, FailingWorkspacesGiveTheCountOrTheFirstError) {
  struct Case {
    std::vector<std::string> failing;
    Phase phase;
    std::string message;
  };
  const Case cases[] = {
      {{"ops"}, Phase::connected, "1 workspace could not be fully refreshed."},
      {{"ops", "web"}, Phase::connected, "2 workspaces could not be fully refreshed."},
      {{"eng", "ops", "web"}, Phase::error, "Unable to refresh Eng."},
  };
  threeWorkspaces();
  ASSERT_EQ(state().phase, Phase::connected);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    world.fake.clearFaults();
    for (const std::string& slug : row.failing) world.fake.fail("/api/issues", Fault::serverError, slug);
    runTask(service->refresh());
    EXPECT_EQ(state().phase, row.phase);
    EXPECT_EQ(state().message, row.message);
    EXPECT_EQ(state().workspaceErrors.size(), row.failing.size());
    EXPECT_EQ(state().workspaceErrors.at(kOpsId), "Unable to refresh Ops.");
  }
  EXPECT_THAT(completion(), UnorderedElementsAre("ENG-7@Fix login", "OPS-1@Work in Ops", "WEB-1@Work in Web"))
      << "a failed workspace keeps its earlier suggestions";
  const std::string log = world.logText();
  EXPECT_THAT(log, HasSubstr("[MULTICA] event=workspace_refresh_failed status=500"));
  EXPECT_THAT(log, Not(HasSubstr("internal"))) << "no server body reaches the log";
}

TEST_F(MulticaService, ClientFailuresShowTheirUserText) {
  struct Case {
    Fault fault;
    const char* path;
    std::string text;
  };
  const Case cases[] = {
      {Fault::unauthorized, "/api/issues", "Multica rejected the personal access token. Check or replace it."},
      {Fault::forbidden, "/api/issues", "Multica rejected the personal access token. Check or replace it."},
      {Fault::found, "/api/issues", "The Multica server redirected an authenticated request; redirects are refused."},
      {Fault::badRequest, "/api/issues",
       "Multica could not apply the saved filters for refresh Ops. Rediscover workspaces and try again."},
      {Fault::overLimitBody, "/api/issues", "Unable to refresh Ops."},
  };
  threeWorkspaces();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    world.fake.clearFaults();
    world.fake.fail(row.path, row.fault, "ops");
    runTask(service->refresh());
    EXPECT_EQ(state().workspaceErrors.at(kOpsId), row.text);
    EXPECT_EQ(state().phase, Phase::connected);
  }
  EXPECT_THAT(world.logText(), Not(HasSubstr(FakeMultica::kToken)));
  EXPECT_THAT(world.logText(), Not(HasSubstr("token revoked")));
}

TEST_F(MulticaService, AServerGoneAwayIsATransportFailureAndAMissingTokenDisconnects) {
  discover();
  world.fake.stop();
  runTask(service->refresh());
  EXPECT_EQ(state().phase, Phase::error);
  EXPECT_EQ(state().message, "Unable to reach Multica while refreshing Eng. Check the server connection and try again.");
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login")) << "earlier suggestions stay";
  EXPECT_THAT(world.logText(), HasSubstr("[MULTICA] event=workspace_refresh_network_failed"));

  runTask(world.storage->remove(kMulticaTokenKey));
  runTask(service->refresh());
  EXPECT_EQ(state(), (MulticaConnectionState{Phase::disconnected, std::nullopt, {}}));
  EXPECT_THAT(completion(), IsEmpty());
}

TEST_F(MulticaService, StatusFiltersNeedStatusesAndFallBackToTheSavedCatalog) {
  discover();
  // A saved catalog and no fresh one: refreshed with the saved catalog, and counted as not fully refreshed.
  world.fake.fail("/api/issue-statuses", Fault::serverError);
  runTask(service->updateWorkspace(configured(FakeMultica::kEngId).copyWith({.statusFilter = MulticaStatusFilter::inProgress})));
  EXPECT_EQ(state().phase, Phase::connected);
  EXPECT_EQ(state().message, "1 workspace could not be fully refreshed.");
  EXPECT_EQ(state().workspaceErrors.at(FakeMultica::kEngId),
            "Fresh status metadata is unavailable; issue refresh used the saved catalog.");
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
  EXPECT_EQ(lastIssueParam(FakeMultica::kEngId, "statuses"), "in_progress");

  // Selected keys that the catalog no longer has.
  world.fake.clearFaults();
  const std::size_t issueRequests = world.fake.requestsOf("/api/issues").size();
  runTask(service->updateWorkspace(configured(FakeMultica::kEngId)
                                       .copyWith({.statusFilter = MulticaStatusFilter::selected, .selectedStatusKeys = std::vector<std::string>{"gone"}})));
  EXPECT_EQ(state().phase, Phase::error);
  EXPECT_EQ(state().message, "Select at least one status for refresh Eng.");
  EXPECT_EQ(world.fake.requestsOf("/api/issues").size(), issueRequests) << "no issue request without a status to ask for";

  // In progress with none of the started categories.
  FakeMultica::Workspace idle = FakeMultica::eng();
  idle.statuses = {{"todo", "To do", "unstarted"}};
  world.fake.setWorkspaces({idle});
  runTask(service->updateWorkspace(configured(FakeMultica::kEngId).copyWith({.statusFilter = MulticaStatusFilter::inProgress})));
  EXPECT_EQ(state().message, "Select at least one status for refresh Eng.");
}

TEST_F(MulticaService, AssignedToMeWithoutAUserIdReportsItAndSendsNothing) {
  world.fake.setUserId(std::nullopt);
  discover();
  EXPECT_EQ(state().workspaceErrors.at("identity"),
            "Authenticated user identity is unavailable. “Assigned to me” cannot be used.");
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
  const std::size_t issueRequests = world.fake.requestsOf("/api/issues").size();
  runTask(service->updateWorkspace(configured(FakeMultica::kEngId).copyWith({.assignmentFilter = MulticaAssignmentFilter::assignedToMe})));
  EXPECT_EQ(state().workspaceErrors.at(FakeMultica::kEngId),
            "Assigned-to-me filtering is unavailable because the authenticated user identity could not be resolved.");
  EXPECT_EQ(state().phase, Phase::error);
  EXPECT_EQ(world.fake.requestsOf("/api/issues").size(), issueRequests);
  EXPECT_THAT(completion(), IsEmpty());
}

TEST_F(MulticaService, WithAUserIdAssignedToMeAsksForTheUsersIssues) {
  discover();
  runTask(service->updateWorkspace(configured(FakeMultica::kEngId).copyWith({.assignmentFilter = MulticaAssignmentFilter::assignedToMe})));
  EXPECT_EQ(lastIssueParam(FakeMultica::kEngId, "assignee_id"), FakeMultica::kUserId);
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
}

TEST_F(MulticaService, OfTwoQuickRefreshesOnlyTheSecondPublishes) {
  discover();
  states.clear();
  world.fake.fail("/api/issues", Fault::slowHead);
  runTask([&]() -> Task<void> {
    detach(service->refresh());
    co_await waitUntil([&] { return world.fake.requestsOf("/api/issues").size() == 2; });
    world.fake.clearFaults();
    co_await service->refresh();
    world.fake.release();
    co_await sleepFor(100ms);
  }());
  EXPECT_THAT(phases(), ElementsAre(Phase::loading, Phase::loading, Phase::connected));
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
}

TEST_F(MulticaService, DisconnectDuringARefreshEndsDisconnectedAndKeepsTheOnOffSetting) {
  discover();
  states.clear();
  world.fake.fail("/api/issues", Fault::slowBody);
  runTask([&]() -> Task<void> {
    detach(service->refresh());
    co_await waitUntil([&] { return world.fake.requestsOf("/api/issues").size() == 2; });
    co_await service->disconnect();
    world.fake.release();
    co_await sleepFor(100ms);
  }());
  EXPECT_EQ(phases().back(), Phase::disconnected);
  EXPECT_THAT(phases(), Not(Contains(Phase::connected)));
  EXPECT_THAT(completion(), IsEmpty());
  EXPECT_EQ(world.token(), std::nullopt);
  EXPECT_EQ(runTask(world.store->loadConfiguration()), std::nullopt);
  EXPECT_TRUE(runTask(world.store->loadEnabled()));
  EXPECT_FALSE(world.preferences->containsKey(kMulticaEnabledKey));
}

TEST_F(MulticaService, SwitchingOffSupersedesAWaitingDiscovery) {
  world.fake.fail("/api/workspaces", Fault::slowHead);
  std::exception_ptr discovery_failure;
  runTask([&]() -> Task<void> {
    Task<void> discovering = service->discoverAndConfigure(FakeMultica::kToken, world.fake.baseUrl());
    detach(std::move(discovering), [&](std::exception_ptr error) { discovery_failure = error; });
    co_await waitUntil([&] { return world.fake.requestCount() == 1; });
    co_await service->setEnabled(false);
    co_await waitUntil([&] { return discovery_failure != nullptr; });
  }());
  EXPECT_THROW(std::rethrow_exception(discovery_failure), HttpCancelledError);
  EXPECT_EQ(state(), (MulticaConnectionState{Phase::disconnected, std::nullopt, {}}));
  EXPECT_EQ(world.token(), std::nullopt) << "nothing was stored";
  EXPECT_FALSE(world.preferences->containsKey(kMulticaConfigurationKey));
  EXPECT_FALSE(service->enabled());
  world.fake.release();
}

TEST_F(MulticaService, SwitchingOffDropsSuggestionsAndOnAgainRefreshes) {
  discover();
  runTask(service->setEnabled(false));
  EXPECT_EQ(state(), (MulticaConnectionState{Phase::idle, std::nullopt, {}}));
  EXPECT_THAT(completion(), IsEmpty());
  EXPECT_THAT(world.logText(), HasSubstr("[MULTICA] event=refresh_skipped reason=disabled"));
  runTask(service->setEnabled(true));
  EXPECT_EQ(state().phase, Phase::connected);
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
}

TEST_F(MulticaService, AStoreFailureRollsBackToTheCommittedConfiguration) {
  discover();
  const MulticaConfiguration committed = *service->configuration();
  world.breakPreferenceWrites();
  EXPECT_THROW(runTask(service->updateWorkspace(
                   configured(FakeMultica::kEngId).copyWith({.assignmentFilter = MulticaAssignmentFilter::assignedToMe}))),
               PreferenceStoreError);
  EXPECT_EQ(state().phase, Phase::error);
  EXPECT_EQ(state().message, "Unable to save the Multica configuration.");
  EXPECT_EQ(*service->configuration(), committed);
}

TEST_F(MulticaService, ChangingOneWorkspaceRefetchesItAloneAndSwitchingItOffFetchesNothing) {
  threeWorkspaces();
  const std::size_t before = world.fake.requestsOf("/api/issues").size();
  runTask(service->updateWorkspace(configured(kOpsId).copyWith({.statusFilter = MulticaStatusFilter::inProgress})));
  const auto issues = world.fake.requestsOf("/api/issues");
  ASSERT_EQ(issues.size(), before + 1);
  EXPECT_EQ(issues.back().header("X-Workspace-ID"), kOpsId);
  EXPECT_THAT(completion(), UnorderedElementsAre("ENG-7@Fix login", "OPS-1@Work in Ops", "WEB-1@Work in Web"));

  runTask(service->updateWorkspace(configured(kWebId).copyWith({.enabled = false})));
  EXPECT_EQ(world.fake.requestsOf("/api/issues").size(), before + 1);
  EXPECT_THAT(completion(), UnorderedElementsAre("ENG-7@Fix login", "OPS-1@Work in Ops"));
  EXPECT_FALSE(runTask(world.store->loadConfiguration())->workspaces.at(2).enabled);
}

TEST_F(MulticaService, DiscoveryFailuresEndInError) {
  struct Case {
    const char* name;
    std::function<void(FakeMultica&)> arrange;
    std::optional<std::string> message;
    std::string warning;
  };
  const Case cases[] = {
      {"401", [](FakeMultica& fake) { fake.fail("/api/workspaces", Fault::unauthorized); },
       "Multica rejected the personal access token. Check or replace it.", "[MULTICA] event=discovery_failed status=401"},
      {"no workspace", [](FakeMultica& fake) { fake.setWorkspaces({}); }, "Unable to discover workspaces.",
       "[MULTICA] event=discovery_failed status=null"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    world.fake.clearFaults();
    row.arrange(world.fake);
    discover();
    EXPECT_EQ(state(), (MulticaConnectionState{Phase::error, row.message, {}}));
    EXPECT_THAT(world.logText(), HasSubstr(row.warning));
  }
  EXPECT_THROW(runTask(service->discoverAndConfigure(FakeMultica::kToken, "http://127.0.0.1:1")), HttpNetworkError);
  EXPECT_EQ(state(), (MulticaConnectionState{Phase::error, std::nullopt, {}}));
  EXPECT_THROW(runTask(service->discoverAndConfigure("  ", world.fake.baseUrl())), FormatError);
  EXPECT_THROW(runTask(service->discoverAndConfigure(FakeMultica::kToken, "http://multica.example.com")), FormatError);
  EXPECT_EQ(world.token(), std::nullopt);
}

TEST_F(MulticaService, InitializationLoadsTheStoredSetUpAndRefreshes) {
  discover();
  service->dispose();
  auto fresh = std::make_shared<MulticaIntegrationService>(world.repository, world.store, world.log);
  std::vector<Phase> seen;
  Subscription watching = fresh->connectionState().addListener([&] { seen.push_back(fresh->connectionState().value().phase); });
  runTask(fresh->initialize());
  runTask(fresh->initialize());
  EXPECT_THAT(seen, ElementsAre(Phase::idle, Phase::loading, Phase::connected)) << "initialised once";
  EXPECT_THAT(completion(), ElementsAre("ENG-7@Fix login"));
  fresh->dispose();
  EXPECT_THAT(completion(), IsEmpty());

  runTask(world.preferences->setString(kMulticaConfigurationKey, R"({"server_url":"http://multica.example.com","workspaces":[]})"));
  auto broken = std::make_shared<MulticaIntegrationService>(world.repository, world.store, world.log);
  runTask(broken->initialize());
  EXPECT_EQ(broken->connectionState().value(),
            (MulticaConnectionState{Phase::error, "Unable to load the Multica configuration.", {}}));
  EXPECT_THAT(world.logText(), HasSubstr("[MULTICA] event=configuration_load_failed"));
  EXPECT_EQ(world.fake.requestsOf("/api/issues").size(), 2u) << "the plain-http origin elsewhere was never sent to";
  broken->dispose();
  runTask(broken->refresh());
  runTask(broken->initialize());
}

}  // namespace
}  // namespace qv::multica_test
