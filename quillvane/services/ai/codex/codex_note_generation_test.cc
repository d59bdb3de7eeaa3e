#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "base/async/errors.h"
#include "quillvane/services/ai/ai_note_generation_router.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;
using test::ServiceWorld;

const AiNoteGenerationRequest kRequest{"Be brief.", "Write the note.", {}};

AiNoteGenerationConnection codex(std::string model = "gpt-5", std::string profile = "p1") {
  return {AiNoteProvider::codexSubscription, std::move(model), std::nullopt, std::nullopt, std::move(profile)};
}

Json signedIn(Json scenario = Json::object()) {
  scenario["account"] = "chatgpt";
  return scenario;
}

TEST(CodexGeneration, NoteThroughTheRouter) {
  ServiceWorld world(signedIn());
  auto router = makeAiNoteGenerationRouter(nullptr, *world.service);
  auto stream = router->generate(kRequest, codex("  gpt-5 "));
  // Nothing is started before the first read.
  EXPECT_TRUE(world.fake.records().empty());
  const test::StreamOutcome outcome = runTask(test::drain(*stream));
  EXPECT_EQ(outcome.failure, std::nullopt);
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"Wrote ", "the note."}));
  EXPECT_EQ(world.requestsOf("thread/start").at(0)["params"]["model"], "gpt-5");
  // The session stays for the next note.
  EXPECT_TRUE(world.service->hasSession("p1"));
  EXPECT_EQ(runTask(test::drain(*router->generate(kRequest, codex()))).failure, std::nullopt);
  EXPECT_EQ(world.appServerPids().size(), 1u);
}

TEST(CodexGeneration, UnconfiguredConnectionsFailOnceWithoutAChild) {
  ServiceWorld world(signedIn());
  for (const auto& connection : {codex(" "), codex("gpt-5", ""), codex("gpt-5", " ")}) {
    auto stream = world.service->generate(kRequest, connection);
    EXPECT_EQ(runTask(test::drain(*stream)).failure, Kind::invalidConfiguration);
    EXPECT_EQ(runTask(stream->next()), std::nullopt);
  }
  EXPECT_TRUE(world.fake.records().empty());
}

TEST(CodexGeneration, AccountThatCannotWriteNotes) {
  struct Row {
    const char* name;
    Json scenario;
    Kind kind;
  };
  const Row rows[] = {
      {"no account", {{"account", "none"}}, Kind::signInRequired},
      {"API-key account", {{"account", "apiKey"}}, Kind::signInRequired},
      {"rejected account read", {{"account", "chatgpt"}, {"rejected_reads", 1}}, Kind::authentication},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceWorld world(row.scenario);
    EXPECT_EQ(runTask(test::drain(*world.service->generate(kRequest, codex()))).failure, row.kind);
    EXPECT_TRUE(world.requestsOf("thread/start").empty());
    EXPECT_EQ(world.service->isSignInRejected("p1"), row.kind == Kind::authentication);
  }
}

TEST(CodexGeneration, TurnRejectedForTheSignInMarksTheProfile) {
  ServiceWorld world(signedIn({{"turn", {{"status", "failed"}, {"error", {{"codexErrorInfo", "unauthorized"}}}}}}));
  EXPECT_EQ(runTask(test::drain(*world.service->generate(kRequest, codex()))).failure, Kind::authentication);
  EXPECT_TRUE(world.service->isSignInRejected("p1"));
  // The next note does not ask Codex.
  const std::size_t before = world.fake.received().size();
  EXPECT_EQ(runTask(test::drain(*world.service->generate(kRequest, codex()))).failure, Kind::signInRequired);
  EXPECT_EQ(world.fake.received().size(), before);
}

TEST(CodexGeneration, ChildDyingMidTurnIsReplacedForTheNextNote) {
  ServiceWorld world(signedIn({{"turn", {{"deltas", {"one ", "two "}}, {"crash_after", 1}}}}));
  EXPECT_EQ(runTask(test::drain(*world.service->generate(kRequest, codex()))).failure, Kind::runtimeUnavailable);
  world.fake.setScenario(signedIn());
  EXPECT_EQ(runTask(test::drain(*world.service->generate(kRequest, codex()))).failure, std::nullopt);
  EXPECT_EQ(world.appServerPids().size(), 2u);
}

TEST(CodexGeneration, CancelWhileStartingLeavesNothing) {
  ServiceWorld world(signedIn({{"start_delay_ms", 3000}}));
  auto stream = world.service->generate(kRequest, codex());
  std::optional<test::StreamOutcome> outcome;
  detach([](AiNoteGenerationStream& stream, std::optional<test::StreamOutcome>& into) -> Task<void> {
    into = co_await test::drain(stream);
  }(*stream, outcome));
  runTask(test::waitUntil([&] { return world.appServerPids().size() == 1; }));
  runTask(stream->cancel());
  runTask(test::waitUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, std::nullopt);
  EXPECT_TRUE(outcome->deltas.empty());
  EXPECT_FALSE(world.service->hasStartup("p1"));
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_TRUE(world.everyChildEnded());
}

TEST(CodexGeneration, CancelBeforeTheTurnClosesTheSession) {
  ServiceWorld world(signedIn({{"methods", {{"account/read", {{"delay_ms", 3000}}}}}}));
  auto stream = world.service->generate(kRequest, codex());
  detach([](AiNoteGenerationStream& stream) -> Task<void> { co_await test::drain(stream); }(*stream));
  runTask(test::waitUntil([&] { return !world.requestsOf("account/read").empty(); }));
  runTask(stream->cancel());
  runTask(test::waitUntil([&] { return world.everyChildEnded(); }));
  EXPECT_TRUE(world.everyChildEnded());
  EXPECT_FALSE(world.service->hasSession("p1"));
  EXPECT_TRUE(world.requestsOf("thread/start").empty());
}

TEST(CodexGeneration, CancelledNoteLeavesAStartOthersWaitFor) {
  ServiceWorld world(signedIn({{"start_delay_ms", 800}}));
  auto stream = world.service->generate(kRequest, codex());
  detach([](AiNoteGenerationStream& stream) -> Task<void> { co_await test::drain(stream); }(*stream));
  // The status check's answer, or the failure it got.
  std::optional<std::string> connected;
  detach([](CodexAppServerService& service, std::optional<std::string>& into) -> Task<void> {
    try {
      into = (co_await service.isConnected("p1")) ? "true" : "false";
    } catch (const std::exception& error) {
      into = error.what();
    }
  }(*world.service, connected));
  runTask(test::waitUntil([&] { return world.appServerPids().size() == 1; }));
  runTask(stream->cancel());
  runTask(test::waitUntil([&] { return connected.has_value(); }));
  EXPECT_EQ(connected, "true");
  EXPECT_TRUE(world.service->hasSession("p1"));
  EXPECT_EQ(world.appServerPids().size(), 1u);
}

TEST(CodexGeneration, SafeFailures) {
  auto kindOf = [](std::exception_ptr error) { return CodexAppServerService::safeGenerationFailure(error).kind(); };
  EXPECT_EQ(kindOf(std::make_exception_ptr(AiNoteGenerationException(Kind::quota))), Kind::quota);
  EXPECT_EQ(kindOf(std::make_exception_ptr(CodexRpcFailure(1, Kind::authentication))), Kind::authentication);
  EXPECT_EQ(kindOf(std::make_exception_ptr(CodexRpcFailure(1, std::nullopt))), Kind::provider);
  EXPECT_EQ(kindOf(std::make_exception_ptr(TimeoutError())), Kind::network);
  EXPECT_EQ(kindOf(std::make_exception_ptr(std::logic_error("?"))), Kind::provider);
}

}  // namespace
}  // namespace qv::ai
