// Project keys read from the backend stand-in over loopback HTTP, with a
// signed-in backend client.
#include "quillvane/integrations/project_keys_remote_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using test::FakeBackend;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProjectKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::int64_t now = SystemClock::instance().now().seconds();
    runTask(store_->write("access_token", FakeBackend::mintAccessToken("alice", now + 3600)));
    runTask(store_->write("refresh_token", "r1"));
  }
  std::vector<std::string> fetch(const std::string& workspaceId) {
    auto api = std::make_shared<QuillvaneApiService>(test::signedInApiSettings(backend_), store_, log_,
                                                     sendThrough(std::make_shared<HttpClient>()));
    ProjectKeysRemoteService service(api, log_);
    return runTask(service.fetchProjectKeys(workspaceId));
  }
  static nlohmann::json rows(std::vector<nlohmann::json> keys) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& key : keys) list.push_back({{"project_key", key}, {"id", list.size() + 1}});
    return list;
  }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> log_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

TEST_F(ProjectKeys, WorkspaceScopeThenUserScopeNormalisedOnceIgnoringCase) {
  backend_.setProjectConfigs("w-1", "workspace",
                             {{"results", rows({"  Acme  \t Corp ", "OPS", 7, nullptr})}, {"next", nullptr}});
  backend_.setProjectConfigs("w-1", "user", rows({"acme corp", "ops", "  ", "Infra"}));

  EXPECT_THAT(fetch("w-1"), ElementsAre("Acme Corp", "OPS", "Infra"));
  EXPECT_EQ(backend_.countOf("GET", "/portal/project-configs/"), 2u);
}

TEST_F(ProjectKeys, BodiesWithoutRowsGiveNoKeys) {
  struct Case {
    const char* name;
    nlohmann::json body;
  };
  const std::vector<Case> cases = {
      {"an object without results", {{"project_key", "ACME"}}},
      {"results that are no list", {{"results", {{"project_key", "ACME"}}}}},
      {"rows that are no objects", nlohmann::json::array({"ACME", 1})},
      {"a text body", "ACME"},
  };
  for (const Case& row : cases) {
    backend_.setProjectConfigs("w-1", "workspace", row.body);
    EXPECT_THAT(fetch("w-1"), IsEmpty()) << row.name;
  }
}

TEST_F(ProjectKeys, AFailedWorkspaceScopeStillLetsTheUserScopeContribute) {
  backend_.setProjectConfigs("w-1", "workspace", {{"detail", "Forbidden"}}, 403);
  backend_.setProjectConfigs("w-1", "user", rows({"MINE"}));

  EXPECT_THAT(fetch("w-1"), ElementsAre("MINE"));
  EXPECT_TRUE(sink_->contains("[PROJECT_KEYS] Fetch failed (workspace) 403"));
}

TEST_F(ProjectKeys, TheWorkspaceIdIsOneQueryValue) {
  backend_.setProjectConfigs("a&scope=user b", "workspace", rows({"ODD"}));
  EXPECT_THAT(fetch("a&scope=user b"), ElementsAre("ODD"));
}

TEST_F(ProjectKeys, WithoutASignedInUserNothingFailsAndEachScopeIsTraced) {
  runTask(store_->remove("access_token"));
  runTask(store_->remove("refresh_token"));
  EXPECT_THAT(fetch("w-1"), IsEmpty());
  EXPECT_TRUE(sink_->contains("[PROJECT_KEYS] Fetch failed (workspace): "));
  EXPECT_TRUE(sink_->contains("[PROJECT_KEYS] Fetch failed (user): "));
}

TEST_F(ProjectKeys, KeysOfTwoWorkspacesBecomeOneEntryEach) {
  backend_.setProjectConfigs("w-1", "workspace", rows({"ACME"}));
  backend_.setProjectConfigs("w-2", "workspace", rows({"ACME@x", " "}));
  backend_.setProjectConfigs("w-2", "user", rows({" OPS @y"}));
  std::vector<std::string> keys = fetch("w-1");
  for (const std::string& key : fetch("w-2")) keys.push_back(key);

  EXPECT_THAT(projectKeyEntries(keys), ElementsAre("ACME@", "OPS@"));
}

}  // namespace
}  // namespace qv
