// The Multica section of the integrations page without a display, over the
// real Multica service, the keyring and the Multica stand-in on loopback.
#include "quillvane/screens/integrations/multica_section_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "quillvane/integrations/multica/testing/multica_world.h"

namespace qv::multica {
namespace {

using qv::test::FakeMultica;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Task<bool> until(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}
bool eventually(std::function<bool()> done) { return runTask(until(std::move(done))); }

class MulticaSection : public ::testing::Test {
 protected:
  MulticaSection() {
    section->showSnackBar = [this](std::string message) { snacks.push_back(std::move(message)); };
    section->fieldsReplaced = [this] { ++replaced; };
  }
  ~MulticaSection() override {
    section->detachView();
    service->dispose();
  }

  void show() { runTask(section->load()); }
  void discovered() {
    ASSERT_NO_FATAL_FAILURE(show());
    section->setServerUrl(world.fake.baseUrl());
    section->setToken(FakeMultica::kToken);
    runTask(section->discover());
    ASSERT_TRUE(eventually([this] { return section->configuration() && !section->loadingState(); }));
  }
  MulticaWorkspaceConfiguration eng() const { return section->configuration()->effectiveWorkspaces().at(0); }

  multica::test::MulticaWorld world;
  std::shared_ptr<MulticaIntegrationService> service =
      std::make_shared<MulticaIntegrationService>(world.repository, world.store, world.log);
  std::shared_ptr<MulticaSectionController> section = std::make_shared<MulticaSectionController>(service);
  std::vector<std::string> snacks;
  int replaced = 0;
};

TEST_F(MulticaSection, DiscoveryTurnsTheButtonIntoRediscoverAndShowsTheWorkspace) {
  ASSERT_NO_FATAL_FAILURE(show());
  EXPECT_EQ(section->discoverLabel(), "Discover workspaces");
  EXPECT_FALSE(section->configuration());

  ASSERT_NO_FATAL_FAILURE(discovered());

  EXPECT_EQ(section->discoverLabel(), "Rediscover workspaces");
  EXPECT_EQ(eng().name, "Eng");
  EXPECT_EQ(eng().slug, "eng");
  EXPECT_EQ(world.token(), FakeMultica::kToken);
  EXPECT_FALSE(section->error());
}

TEST_F(MulticaSection, AShownSectionGetsTheStoredCredentialsAndWipesTheTokenWhenItGoes) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  auto again = std::make_shared<MulticaSectionController>(service);
  int filled = 0;
  again->fieldsReplaced = [&] { ++filled; };
  runTask(again->load());
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(again->serverUrl(), world.fake.baseUrl());
  EXPECT_EQ(again->token(), FakeMultica::kToken);

  again->detachView();
  EXPECT_EQ(again->token(), "");
  EXPECT_EQ(again->serverUrl(), "");
}

TEST_F(MulticaSection, FormatErrorsShowTheirMessageAndOtherFailuresAGeneralOne) {
  ASSERT_NO_FATAL_FAILURE(show());
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a path", world.fake.baseUrl() + "/api", FakeMultica::kToken,
       "Enter an HTTP(S) server origin without a path, query, or fragment."},
      {"no token", world.fake.baseUrl(), "", "A personal access token is required."},
  };
  for (const Case& row : cases) {
    section->setServerUrl(row.url);
    section->setToken(row.token);
    runTask(section->discover());
    ASSERT_TRUE(section->error()) << row.name;
    EXPECT_EQ(*section->error(), row.error) << row.name;
    EXPECT_FALSE(section->configuration()) << row.name;
  }
  // A fresh attempt clears the old line first.
  section->setServerUrl(world.fake.baseUrl());
  section->setToken(FakeMultica::kToken);
  runTask(section->discover());
  EXPECT_FALSE(section->error());
}

TEST_F(MulticaSection, OffKeepsTheFieldsAndASwitchThatFailsIsTold) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  bool updatingSeen = false;
  Subscription watch = section->addListener([&] { updatingSeen |= section->updatingEnabled(); });
  runTask(section->setEnabled(false));
  EXPECT_TRUE(updatingSeen);
  EXPECT_FALSE(section->updatingEnabled());
  EXPECT_FALSE(section->enabled());
  EXPECT_EQ(section->serverUrl(), world.fake.baseUrl());
  EXPECT_EQ(section->token(), FakeMultica::kToken);
  EXPECT_THAT(snacks, IsEmpty());

  world.breakPreferenceWrites();
  runTask(section->setEnabled(true));
  EXPECT_THAT(snacks, ElementsAre(kMulticaSettingFailed));
  EXPECT_FALSE(section->updatingEnabled());
  EXPECT_FALSE(section->enabled()) << "the switch shows the service's unchanged setting";
}

TEST_F(MulticaSection, ButtonsWaitForALoadWhileTheCheckboxesStayUsable) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  world.fake.fail("/api/issues", FakeMultica::Fault::slowHead);
  Task<void> refreshing = section->refresh();
  bool done = false;
  Task<void> running = [](Task<void> task, bool& finished) -> Task<void> {
    co_await std::move(task);
    finished = true;
  }(std::move(refreshing), done);
  detach(std::move(running));
  ASSERT_TRUE(eventually([&] { return section->loadingState(); }));
  // A checkbox change is not held back by the load.
  runTask(section->setAssignedToMe(eng(), true));
  EXPECT_EQ(eng().assignmentFilter, MulticaAssignmentFilter::assignedToMe);
  world.fake.release();
  world.fake.clearFaults();
  ASSERT_TRUE(eventually([&] { return done && !section->loadingState(); }));
}

TEST_F(MulticaSection, StatusFiltersFollowTheTicksAndTheirLine) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  EXPECT_EQ(MulticaSectionController::statusesLine(eng()), "All statuses");

  runTask(section->setStatus(eng(), "todo", true));
  runTask(section->setStatus(eng(), "done", true));
  EXPECT_EQ(eng().statusFilter, MulticaStatusFilter::selected);
  EXPECT_THAT(eng().selectedStatusKeys, ElementsAre("todo", "done"));
  EXPECT_EQ(MulticaSectionController::statusesLine(eng()), "2 selected");
  EXPECT_TRUE(MulticaSectionController::statusTicked(eng(), "done"));

  runTask(section->setInProgress(eng(), true));
  EXPECT_EQ(eng().statusFilter, MulticaStatusFilter::inProgress);
  EXPECT_THAT(eng().selectedStatusKeys, IsEmpty());
  EXPECT_EQ(MulticaSectionController::statusesLine(eng()), "In progress");
  EXPECT_FALSE(MulticaSectionController::statusTicked(eng(), "done"));

  runTask(section->setStatus(eng(), "done", true));
  EXPECT_THAT(eng().selectedStatusKeys, ElementsAre("done")) << "a new selection of that key alone";
  runTask(section->setStatus(eng(), "done", false));
  EXPECT_EQ(eng().statusFilter, MulticaStatusFilter::all);
  EXPECT_EQ(MulticaSectionController::statusesLine(eng()), "All statuses");
  EXPECT_THAT(snacks, IsEmpty());
}

TEST_F(MulticaSection, ExpandedSectionsSurviveNewStatesAndUntickedWorkspacesHaveNone) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  const std::string id = eng().id;
  section->setWorkspaceExpanded(id, true);
  runTask(section->refresh());
  EXPECT_TRUE(section->workspaceExpanded(id));
  EXPECT_FALSE(section->statusesExpanded(id));

  runTask(section->setWorkspaceEnabled(eng(), false));
  EXPECT_FALSE(eng().enabled);
  runTask(section->setWorkspaceEnabled(eng(), true));
  EXPECT_TRUE(eng().enabled);
  EXPECT_TRUE(section->workspaceExpanded(id));
}

TEST_F(MulticaSection, WithoutAKnownUserAssignedToMeIsUnavailable) {
  world.fake.setUserId(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(discovered());
  EXPECT_FALSE(section->assignedToMeAvailable());
}

TEST_F(MulticaSection, DisconnectEmptiesBothFieldsAndTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(discovered());
  const int before = replaced;
  runTask(section->disconnect());
  EXPECT_EQ(section->serverUrl(), "");
  EXPECT_EQ(section->token(), "");
  EXPECT_GT(replaced, before);
  EXPECT_EQ(section->discoverLabel(), "Discover workspaces");
  EXPECT_FALSE(world.token());
}

}  // namespace
}  // namespace qv::multica
