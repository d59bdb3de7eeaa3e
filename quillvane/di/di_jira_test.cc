// The Jira session follows the container's session: attached on the
// profile's "jira" folder at set-up, detached first at teardown, and wiped
// through the sign-out's seam in the session that registered it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/integrations/atlassian/atlassian_auth_service.h"
#include "quillvane/integrations/atlassian/jira_bloc.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"

namespace qv {
namespace {

using jira::JiraIntegrationAPIWrapper;

std::string failureOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class DiJiraTest : public ::testing::Test {
 protected:
  DiJiraTest() { JiraIntegrationAPIWrapper::installHost({}); }

  std::filesystem::path siteFile(const std::string& site) {
    return Di::find<AppConfig>()->appLocalDir() / "jira" / (site + ".json");
  }
  void saveSite(const std::string& id) {
    jira::JiraIntegrationConfig config;
    jira::JiraSite site;
    site.id = id;
    site.userEmail = "dev@example.test";
    config.sites.put(site);
    world_.run(JiraIntegrationAPIWrapper::setJiraConfig(config));
  }

  test::DiTestWorld world_;
};

TEST_F(DiJiraTest, EachSessionHasItsOwnJiraScopeOnTheProfilesFolder) {
  world_.run(Di::setup());
  std::shared_ptr<jira::JiraSessionScope> first = JiraIntegrationAPIWrapper::currentSession();
  auto firstConnection = Di::find<jira::AtlassianAuthService>();
  ASSERT_NE(firstConnection, nullptr);
  saveSite("site-1");
  EXPECT_TRUE(std::filesystem::exists(siteFile("site-1")));

  world_.run(Di::detachActiveProfile());

  EXPECT_TRUE(first->isRetired());
  EXPECT_FALSE(JiraIntegrationAPIWrapper::currentSession()->isRetired());
  EXPECT_EQ(failureOf([&] { world_.run(firstConnection->connect(nullptr)); }), "Jira session detached");
  EXPECT_THAT(world_.run(JiraIntegrationAPIWrapper::getJiraConfig())->sites.ids(), ::testing::ElementsAre("site-1"));

  world_.run(Di::shutdownApplication());
  EXPECT_EQ(failureOf([&] { world_.run(JiraIntegrationAPIWrapper::getJiraConfig()); }), "Jira session detached");
}

TEST_F(DiJiraTest, TheSignOutsWipeRemovesTheJiraState) {
  world_.run(Di::setup());
  saveSite("site-1");
  auto wipe = Di::find<JiraIntegrationStateWipe>();
  ASSERT_NE(wipe, nullptr);

  world_.run(wipe->wipeAllIntegrationState());

  EXPECT_FALSE(std::filesystem::exists(siteFile("site-1")));
  EXPECT_TRUE(JiraIntegrationAPIWrapper::jiraConfig()->sites.empty());
  world_.run(Di::shutdownApplication());
}


TEST_F(DiJiraTest, TheSessionsCompletionDataFeedsTheEpochStoreUntilTeardown) {
  world_.run(Di::setup());
  auto completionData = Di::find<IntegrationDataRepository>();
  ASSERT_NE(completionData, nullptr);
  ASSERT_NE(Di::find<jira::JiraBloc>(), nullptr);
  auto epochs = Di::find<EpochsBloc>();
  ASSERT_NE(epochs, nullptr);

  completionData->updateJira({"ABC-1@Login"});
  EXPECT_THAT(world_.run(epochs->taskTitlesAutocomplete("abc")), ::testing::ElementsAre("ABC-1@Login"));

  world_.run(Di::detachActiveProfile());
  EXPECT_TRUE(completionData->isDisposed());
  EXPECT_NE(Di::find<IntegrationDataRepository>(), completionData);
  world_.run(Di::shutdownApplication());
}

}  // namespace
}  // namespace qv
