#include "quillvane/services/ai/codex/codex_app_server_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/process/process_test_support.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"
#include "testing/fakes/temp_dir.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;
using test::ServiceWorld;

TEST(CodexService, TwoCallersShareOneChild) {
  ServiceWorld world;
  std::vector<Task<std::shared_ptr<CodexAppServerSession>>> both;
  both.push_back(world.service->session("p1"));
  both.push_back(world.service->session("p1"));
  auto sessions = runTask(whenAll(std::move(both)));
  EXPECT_EQ(sessions[0], sessions[1]);
  EXPECT_EQ(world.appServerPids().size(), 1u);
  EXPECT_EQ(world.session("p1"), sessions[0]);
  // The start sequence: initialize, initialized, then the two policy reads.
  const auto received = world.fake.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0]["method"], "initialize");
  EXPECT_EQ(received[0]["params"]["clientInfo"]["version"], "1.4.2");
  EXPECT_EQ(received[1].dump(), R"({"method":"initialized","params":{}})");
  EXPECT_EQ(received[2]["method"], "configRequirements/read");
  EXPECT_EQ(received[3]["method"], "config/read");
}

TEST(CodexService, ChildThatExitsIsReplacedByTheNextCall) {
  ServiceWorld world(Json{{"methods", {{"die", {{"exit", 0}}}}}});
  auto first = world.session("p1");
  EXPECT_EQ(test::failureKindOf(first->request("die", Json::object())), Kind::runtimeUnavailable);
  runTask(first->close());
  EXPECT_FALSE(world.service->hasSession("p1"));
  auto second = world.session("p1");
  EXPECT_NE(second, first);
  EXPECT_NE(second->pid(), first->pid());
  EXPECT_EQ(world.appServerPids().size(), 2u);
}

TEST(CodexService, RefusedStartsLeaveNoChild) {
  struct Row {
    const char* name;
    Json scenario;
    Kind kind;
  };
  const Row rows[] = {
      {"wrong home", {{"codex_home", "wrong"}}, Kind::runtimeUnsupported},
      {"missing home", {{"codex_home", "missing"}}, Kind::runtimeUnsupported},
      {"policy not met", {{"config_patch", {{"sandbox_mode", "danger-full-access"}}}}, Kind::runtimeUnsupported},
      {"initialize refused", {{"methods", {{"initialize", {{"error", {{"code", -32601}}}}}}}}, Kind::runtimeUnsupported},
      {"initialize error without kind", {{"methods", {{"initialize", {{"error", {{"code", 5}}}}}}}}, Kind::provider},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceWorld world(row.scenario);
    EXPECT_EQ(test::failureKindOf(world.service->session("p1")), row.kind);
    EXPECT_FALSE(world.service->hasSession("p1"));
    EXPECT_TRUE(world.everyChildEnded());
    EXPECT_EQ(world.service->failureOf("p1"), std::nullopt);
  }
}

TEST(CodexService, SlowStartFailsWithinItsBudgetAndIsCleanedUp) {
  ServiceWorld world(Json{{"start_delay_ms", 5000}});
  CodexAppServerService::Options options;
  options.factory.dataDirectory = world.data.path();
  options.factory.environment = {{"PATH", world.fake.bin().string()}};
  options.factory.budget = 700ms;
  CodexAppServerService service(options);
  EXPECT_EQ(test::failureKindOf(service.session("p1")), Kind::runtimeUnavailable);
  EXPECT_TRUE(world.everyChildEnded());
  // A later call starts afresh.
  EXPECT_FALSE(service.hasSession("p1"));
}

TEST(CodexService, ChildIgnoringSigtermIsKilledOnClose) {
  ServiceWorld world(Json{{"ignore_sigterm", true}});
  auto session = world.session("p1");
  const auto started = std::chrono::steady_clock::now();
  runTask(world.service->closeProfile("p1"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(qv::test::processEndsWithin(session->pid(), 0ms));
  EXPECT_EQ(world.service->failureOf("p1"), std::nullopt);
  EXPECT_EQ(test::failureKindOf(session->request("config/read", Json::object())), Kind::runtimeUnavailable);
}

TEST(CodexService, ChildThatCannotBeStoppedFailsItsProfileForGood) {
  ServiceWorld world(Json{{"unreapable", true}, {"ignore_sigterm", true}},
                     [](CodexAppServerService::Options& options) { options.factory.timings.exitWait = 300ms; });
  auto stuck = world.session("p1");
  int tracer = 0;
  for (const auto& record : world.fake.records()) {
    if (record["argv"] == nlohmann::json::array({"<tracer>"})) {
      ASSERT_TRUE(record["attached"].get<bool>()) << "the stand-in could not hold its end back";
      tracer = record["pid"].get<int>();
    }
  }
  ASSERT_NE(tracer, 0);
  EXPECT_EQ(test::failureKindOf(world.service->closeProfile("p1")), Kind::runtimeUnavailable);
  ASSERT_TRUE(world.service->failureOf("p1"));
  EXPECT_EQ(world.service->failureOf("p1")->kind(), Kind::runtimeUnavailable);
  // Lasting: every later operation fails, and no new child is started.
  EXPECT_EQ(test::failureKindOf(world.service->session("p1")), Kind::runtimeUnavailable);
  EXPECT_EQ(test::failureKindOf(world.service->isConnected("p1")), Kind::runtimeUnavailable);
  EXPECT_EQ(world.appServerPids().size(), 1u);
  // Another profile works.
  world.fake.setScenario(Json::object());
  EXPECT_NE(world.session("p2"), nullptr);
  runTask(world.service->closeProfile("p2"));
  EXPECT_EQ(world.appServerPids().size(), 2u);
  // Once the tracer goes, the child's end shows.
  ::kill(tracer, SIGKILL);
  EXPECT_TRUE(qv::test::processEndsWithin(stuck->pid(), 5000ms));
}

TEST(CodexService, FailedSignOutOfAChildThatExitedIsNotLasting) {
  ServiceWorld world(Json{{"methods", {{"account/logout", {{"error", {{"code", 1}, {"message", "keyring locked"}}}}}}}});
  world.session("p1");
  EXPECT_EQ(test::failureKindOf(world.service->closeProfile("p1", true, false)), Kind::secureStorageUnavailable);
  EXPECT_EQ(world.service->failureOf("p1"), std::nullopt);
  EXPECT_TRUE(world.everyChildEnded());
  world.session("p1");
  EXPECT_EQ(world.appServerPids().size(), 2u);
}

TEST(CodexService, CloseAllAndTheDetachedStateLeaveNoChild) {
  ServiceWorld world;
  world.session("p1");
  world.session("p2");
  world.service->didChangeAppLifecycleState(AppLifecycleState::paused);
  world.service->didChangeAppLifecycleState(AppLifecycleState::hidden);
  EXPECT_TRUE(world.service->hasSession("p1"));
  auto first = world.service->closeAll();
  auto second = world.service->closeAll();
  runTask(std::move(first));
  runTask(std::move(second));
  EXPECT_TRUE(world.service->closedAll());
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_TRUE(world.everyChildEnded());
  EXPECT_FALSE(world.service->isObservingLifecycle());
  // The shutdown sequence: the detached state reaches the service, which
  // observes the lifecycle while it holds a child, and closeAll is awaited.
  world.session("p3");
  EXPECT_TRUE(world.service->isObservingLifecycle());
  world.lifecycle.notify(AppLifecycleState::detached);
  runTask(world.service->closeAll());
  EXPECT_TRUE(world.everyChildEnded());
  EXPECT_FALSE(world.service->isObservingLifecycle());
}

TEST(CodexService, TurnFailureTable) {
  const std::pair<const char*, Kind> rows[] = {
      {R"({"codexErrorInfo":"ContextWindowExceeded"})", Kind::unavailable},
      {R"({"codexErrorInfo":"contextWindowExceeded"})", Kind::unavailable},
      {R"({"codexErrorInfo":{"badRequest":null}})", Kind::invalidConfiguration},
      {R"({"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":502}}})", Kind::unavailable},
      {R"({"codexErrorInfo":{"x":{"httpStatusCode":429}}})", Kind::quota},
      {R"({"codexErrorInfo":{"x":{"httpStatusCode":403}}})", Kind::authentication},
      {R"({"codexErrorInfo":{"x":{"httpStatusCode":408}}})", Kind::network},
      {R"({"codexErrorInfo":"RateLimitExceeded"})", Kind::quota},
      {R"({"codexErrorInfo":"ResponseTooManyFailedAttempts"})", Kind::network},
      {R"({"message":"secret service locked"})", Kind::provider},
      {R"("text")", Kind::provider},
      {R"({"codexErrorInfo":"somethingElse"})", Kind::provider},
  };
  for (const auto& [error, kind] : rows) {
    EXPECT_EQ(CodexAppServerService::mapTurnFailure(Json::parse(error)).kind(), kind) << error;
  }
}

TEST(CodexService, AccountHelpers) {
  EXPECT_TRUE(CodexAppServerService::isChatGptAccount(
      Json::parse(R"({"account":{"type":"chatgpt"},"requiresOpenaiAuth":true})")));
  EXPECT_FALSE(CodexAppServerService::isChatGptAccount(
      Json::parse(R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})")));
  EXPECT_FALSE(CodexAppServerService::isChatGptAccount(Json::parse(R"({"account":{"type":"chatgpt"}})")));
  ServiceWorld world(Json{{"methods", {{"account/read", {{"error", {{"code", 1}, {"data", {{"codexErrorInfo", "unauthorized"}}}}}}}}}});
  auto session = world.session("p1");
  EXPECT_EQ(test::failureKindOf(CodexAppServerService::readAccount(session)), Kind::authentication);
  const auto received = world.fake.received();
  EXPECT_EQ(received.back().dump(), R"({"id":4,"method":"account/read","params":{"refreshToken":false}})");
  world.service->authenticationFailed("p1", session);
  EXPECT_TRUE(world.service->rejectedSignIns().contains("p1"));
  world.service->authenticationFailed("p2", session);
  EXPECT_FALSE(world.service->rejectedSignIns().contains("p2"));
}

}  // namespace
}  // namespace qv::ai
