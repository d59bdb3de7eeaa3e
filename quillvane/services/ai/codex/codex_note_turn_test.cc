#include "quillvane/services/ai/codex/codex_note_turn.h"

#include <gtest/gtest.h>

#include "quillvane/services/ai/codex/testing/codex_service_world.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;
using test::ServiceWorld;

// A turn over the profile's session of a world whose account is signed in.
struct TurnWorld : ServiceWorld {
  explicit TurnWorld(Json scenario = Json::object()) : ServiceWorld(withAccount(std::move(scenario))) {}

  static Json withAccount(Json scenario) {
    if (!scenario.contains("account")) scenario["account"] = "chatgpt";
    return scenario;
  }

  std::unique_ptr<CodexNoteTurn> turn(std::string model = "gpt-5",
                                      AiNoteGenerationRequest request = {"Be brief.", "Write the note.", {}},
                                      CodexNoteTurn::Timings timings = {}) {
    held = session("p1");
    CodexNoteTurn::Callbacks callbacks{
        .mapTurnFailure = [](const CodexJson& error) { return CodexAppServerService::mapTurnFailure(error); },
        .onSessionAbandoned = [this] { ++abandoned; },
        .onAuthenticationFailure = [this] { ++authenticationFailures; }};
    return std::make_unique<CodexNoteTurn>(held, std::move(request), std::move(model), CodexDeployment{},
                                           std::move(callbacks), timings);
  }

  std::shared_ptr<OwnedCodexSession> held;
  int abandoned = 0;
  int authenticationFailures = 0;
};

TEST(CodexNoteTurn, ModelChoice) {
  auto model = [](const char* id, const char* name = "") { return CodexAppServerModel{id, name, "", false}; };
  struct Row {
    const char* name;
    std::vector<CodexAppServerModel> models;
    const char* requested;
    const char* chosen;
  };
  const Row rows[] = {
      {"exact", {model("gpt-5", "gpt-5"), model("GPT-5")}, "gpt-5", "gpt-5"},
      {"one case-insensitive match", {model("GPT-5", "GPT-5")}, "gpt-5", "GPT-5"},
      {"two case-insensitive matches", {model("GPT-5"), model("Gpt-5")}, "gpt-5", "gpt-5"},
      {"listed under its id", {model("codex-mini", "")}, "CODEX-MINI", "codex-mini"},
      {"later entry with the same key replaces", {model("a", "GPT-5"), model("b", "GPT-5")}, "gpt-5", "GPT-5"},
      {"no list", {}, "gpt-5", "gpt-5"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(chooseCodexModel(row.models, row.requested), row.chosen) << row.name;
  }
}

TEST(CodexNoteTurn, EphemeralReadOnlyThreadAndOneTurn) {
  const Json pages = {{"", {{"data", {{{"id", "GPT-5"}, {"model", "GPT-5"}}}}, {"nextCursor", nullptr}}}};
  TurnWorld world(Json{{"model_pages", pages}, {"turn", {{"foreign", true}}}});
  auto turn = world.turn("gpt-5", {"Be brief.", "Write the note.", {{"PNG", "image/png"}}});
  const test::StreamOutcome outcome = runTask(test::drain(*turn));
  EXPECT_EQ(outcome.failure, std::nullopt);
  // Deltas of another thread or turn, empty ones and another turn's end are ignored.
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"Wrote ", "the note."}));
  EXPECT_EQ(world.requestsOf("model/list").at(0)["params"]["includeHidden"], true);
  const auto thread = world.requestsOf("thread/start");
  ASSERT_EQ(thread.size(), 1u);
  const std::string work = world.held->workingDirectory();
  EXPECT_EQ(thread[0]["params"], nlohmann::json({{"model", "GPT-5"},
                                                 {"modelProvider", "openai"},
                                                 {"cwd", work},
                                                 {"baseInstructions", "Be brief."},
                                                 {"developerInstructions", ""},
                                                 {"approvalPolicy", "never"},
                                                 {"sandbox", "read-only"},
                                                 {"ephemeral", true}}));
  const auto turnStart = world.requestsOf("turn/start");
  ASSERT_EQ(turnStart.size(), 1u);
  EXPECT_EQ(turnStart[0]["params"],
            nlohmann::json::parse(R"({"threadId":"thread-1","model":"GPT-5","approvalPolicy":"never","input":[
              {"type":"text","text":"Write the note."},{"type":"image","url":"data:image/png;base64,UE5H"}]})"));
  // The policy was checked before the thread and again before the turn.
  const auto methods = world.methods();
  const auto threadAt = std::find(methods.begin(), methods.end(), "thread/start");
  EXPECT_EQ(std::count(methods.begin(), threadAt, "config/read"), 2);
  EXPECT_EQ(*(std::find(methods.begin(), methods.end(), "turn/start") - 1), "config/read");
  EXPECT_TRUE(world.service->hasSession("p1"));
  EXPECT_EQ(world.abandoned, 0);
}

TEST(CodexNoteTurn, FailingModelListUsesTheRequestedModel) {
  TurnWorld world(Json{{"methods", {{"model/list", {{"error", {{"code", 7}, {"message", "offline"}}}}}}}});
  auto turn = world.turn("My-Model");
  EXPECT_EQ(runTask(test::drain(*turn)).failure, std::nullopt);
  EXPECT_EQ(world.requestsOf("thread/start").at(0)["params"]["model"], "My-Model");
}

TEST(CodexNoteTurn, RefusalsBeforeTheThreadLeaveTheSessionOpen) {
  struct Row {
    const char* name;
    Json scenario;
    AiNoteGenerationRequest request;
    Kind kind;
    int authenticationFailures;
  };
  const Row rows[] = {
      {"no ChatGPT account", {{"account", "apiKey"}}, {"", "x", {}}, Kind::signInRequired, 1},
      {"image of no bytes", Json::object(), {"", "x", {{"", "image/png"}}}, Kind::invalidConfiguration, 0},
      {"model list refused for the sign-in",
       {{"methods", {{"model/list", {{"error", {{"code", 1}, {"data", {{"codexErrorInfo", "unauthorized"}}}}}}}}}},
       {"", "x", {}}, Kind::authentication, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TurnWorld world(row.scenario);
    auto turn = world.turn("gpt-5", row.request);
    EXPECT_EQ(runTask(test::drain(*turn)).failure, row.kind);
    EXPECT_TRUE(world.requestsOf("thread/start").empty());
    EXPECT_EQ(world.authenticationFailures, row.authenticationFailures);
    EXPECT_EQ(world.abandoned, 0);
    EXPECT_TRUE(world.service->hasSession("p1"));
  }
}

TEST(CodexNoteTurn, ThreadOrTurnNotAsAskedIsUnsupported) {
  const Json rows[] = {
      {{"thread_patch", {{"sandbox", {{"type", "workspaceWrite"}}}}}},
      {{"thread_patch", {{"thread", {{"ephemeral", nullptr}}}}}},
      {{"methods", {{"turn/start", {{"result", {{"turn", {{"status", "inProgress"}}}}}}}}}},
  };
  for (const Json& scenario : rows) {
    SCOPED_TRACE(scenario.dump());
    TurnWorld world(scenario);
    auto turn = world.turn();
    EXPECT_EQ(runTask(test::drain(*turn)).failure, Kind::runtimeUnsupported);
    // Its thread state is unknown: the session is discarded.
    EXPECT_EQ(world.abandoned, 1);
    EXPECT_TRUE(world.held->isClosing());
  }
}

TEST(CodexNoteTurn, CancelAfterTheTurnStartedInterruptsItAndKeepsTheSession) {
  TurnWorld world(Json{{"turn", {{"deltas", {"one ", "two ", "three ", "four "}}, {"delta_ms", 300}}}});
  auto turn = world.turn();
  EXPECT_EQ(runTask(turn->next()), "one ");
  runTask(turn->cancel());
  const auto interrupts = world.requestsOf("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"], nlohmann::json::parse(R"({"threadId":"thread-1","turnId":"turn-1"})"));
  EXPECT_EQ(runTask(turn->next()), std::nullopt);
  EXPECT_EQ(world.abandoned, 0);
  EXPECT_FALSE(world.held->isClosing());
  EXPECT_NO_THROW(runTask(world.held->request("config/read", Json::object())));
}

TEST(CodexNoteTurn, CancelWhileTheAccountIsReadClosesTheSession) {
  TurnWorld world(Json{{"methods", {{"account/read", {{"delay_ms", 3000}}}}}});
  auto turn = world.turn();
  turn->start();
  runTask(test::waitUntil([&] { return !world.requestsOf("account/read").empty(); }));
  runTask(turn->cancel());
  EXPECT_EQ(world.abandoned, 1);
  EXPECT_TRUE(world.held->isClosing());
  EXPECT_TRUE(world.everyChildEnded());
  EXPECT_EQ(runTask(turn->next()), std::nullopt);
}

TEST(CodexNoteTurn, SilenceInterruptsClosesAndReportsNetwork) {
  TurnWorld world(Json{{"turn", {{"silent", true}}}, {"methods", {{"turn/interrupt", {{"silent", true}}}}}});
  auto turn = world.turn("gpt-5", {"", "x", {}}, {.turnWait = 300ms, .interruptWait = 200ms});
  EXPECT_EQ(runTask(test::drain(*turn)).failure, Kind::network);
  EXPECT_EQ(world.requestsOf("turn/interrupt").size(), 1u);
  EXPECT_EQ(world.abandoned, 1);
  EXPECT_TRUE(world.everyChildEnded());
}

TEST(CodexNoteTurn, FailedTurns) {
  struct Row {
    Json error;
    Kind kind;
    int authenticationFailures;
  };
  const Row rows[] = {
      {{{"codexErrorInfo", "unauthorized"}}, Kind::authentication, 1},
      {{{"codexErrorInfo", "ContextWindowExceeded"}}, Kind::unavailable, 0},
      {"not an object", Kind::provider, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.dump());
    TurnWorld world(Json{{"turn", {{"status", "failed"}, {"error", row.error}}}});
    auto turn = world.turn();
    const test::StreamOutcome outcome = runTask(test::drain(*turn));
    EXPECT_EQ(outcome.deltas.size(), 2u);
    EXPECT_EQ(outcome.failure, row.kind);
    EXPECT_EQ(world.authenticationFailures > 0, row.authenticationFailures > 0);
    // Only a completed turn needs no interrupt; answered, it keeps the session.
    EXPECT_EQ(world.requestsOf("turn/interrupt").size(), 1u);
    EXPECT_EQ(world.abandoned, 0);
  }
}

TEST(CodexNoteTurn, ChildDyingMidTurnIsRuntimeUnavailable) {
  TurnWorld world(Json{{"turn", {{"deltas", {"one ", "two "}}, {"crash_after", 1}}}});
  auto turn = world.turn();
  const test::StreamOutcome outcome = runTask(test::drain(*turn));
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"one "}));
  EXPECT_EQ(outcome.failure, Kind::runtimeUnavailable);
  EXPECT_TRUE(world.everyChildEnded());
}

}  // namespace
}  // namespace qv::ai
