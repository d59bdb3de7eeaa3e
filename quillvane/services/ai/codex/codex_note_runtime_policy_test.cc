#include "quillvane/services/ai/codex/codex_note_runtime_policy.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/ai/codex/testing/codex_test_session.h"

namespace qv::ai {
namespace {

using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;

// Runs the policy against the stand-in started with the real arguments, so
// the configuration it reports is the one those arguments ask for, changed by
// the scenario.
std::optional<Kind> verifyOver(const Json& scenario) {
  qv::test::InstalledFakeCodex fake(scenario);
  auto session = test::startFakeSession(fake, {}, codexAppServerArguments({}));
  std::optional<Kind> kind;
  try {
    runTask(CodexNoteRuntimePolicy().verify(*session));
  } catch (const AiNoteGenerationException& error) {
    kind = error.kind();
  }
  runTask(session->close());
  return kind;
}

constexpr std::optional<Kind> kPass = std::nullopt;
constexpr std::optional<Kind> kRefused = Kind::runtimeUnsupported;

TEST(CodexPolicy, Requirements) {
  struct Row {
    const char* name;
    Json requirements;
    std::optional<Kind> outcome;
  };
  const Row rows[] = {
      {"null", nullptr, kPass},
      {"all expected",
       {{"allowedApprovalPolicies", {"never"}},
        {"allowedSandboxModes", {"read-only", "workspace-write"}},
        {"allowedWebSearchModes", "disabled"},
        {"allowedLoginMethods", {"chatgpt"}},
        {"modelProvider", "openai"},
        {"cliAuthCredentialsStore", "keyring"},
        {"chatgptBaseUrl", "https://chatgpt.com/backend-api"}},
       kPass},
      {"sandbox list without read-only", {{"allowedSandboxModes", {"workspace-write"}}}, kRefused},
      {"expected key with empty list", {{"allowedSandboxModes", Json::array()}}, kRefused},
      {"wrong single value", {{"modelProvider", "other"}}, kRefused},
      {"other base url", {{"chatgptBaseUrl", "https://elsewhere.invalid/backend-api"}}, kRefused},
      {"unknown empty values", {{"x", Json::array()}, {"y", Json::object()}, {"z", nullptr}, {"w", ""}}, kPass},
      {"unknown with a value", {{"x", 1}}, kRefused},
      {"skip discovery required on", {{"featureRequirements", {{"skip_host_skill_discovery", true}}}}, kPass},
      {"skip discovery required off", {{"featureRequirements", {{"skip_host_skill_discovery", false}}}}, kRefused},
      {"feature required on", {{"featureRequirements", {{"apps", true}}}}, kRefused},
      {"feature required off", {{"featureRequirements", {{"apps", false}}}}, kPass},
      {"not an object", Json::array({1}), kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verifyOver({{"requirements", row.requirements}}), row.outcome);
  }
  // No "requirements" member at all.
  EXPECT_EQ(verifyOver({{"methods", {{"configRequirements/read", {{"result", Json::object()}}}}}}), kRefused);
}

TEST(CodexPolicy, EffectiveConfiguration) {
  struct Row {
    const char* name;
    Json patch;
    std::optional<Kind> outcome;
  };
  const Row rows[] = {
      {"as started", Json::object(), kPass},
      {"feature missing", {{"features", {{"goals", nullptr}}}}, kRefused},
      {"extra feature on", {{"features", {{"something_new", true}}}}, kRefused},
      {"extra feature off", {{"features", {{"something_new", false}}}}, kPass},
      {"free feature on", {{"features", {{"api_key_model_discovery", true}}}}, kPass},
      {"free feature not boolean", {{"features", {{"api_key_model_discovery", 1}}}}, kRefused},
      {"override differs", {{"sandbox_mode", "workspace-write"}}, kRefused},
      {"override missing", {{"approval_policy", nullptr}}, kRefused},
      {"dotted override differs", {{"analytics", {{"enabled", true}}}}, kRefused},
      {"dotted override not an object", {{"analytics", true}}, kRefused},
      {"instructions not empty", {{"developer_instructions", "be bold"}}, kRefused},
      {"empty mcp servers", {{"mcp_servers", Json::object()}}, kPass},
      {"an mcp server", {{"mcp_servers", {{"x", {{"command", "y"}}}}}}, kRefused},
      {"empty notify", {{"notify", Json::array()}}, kPass},
      {"notify set", {{"notify", {"notify-send"}}}, kRefused},
      {"service name set", {{"service_name", "x"}}, kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verifyOver({{"config_patch", row.patch}}), row.outcome);
  }
  EXPECT_EQ(verifyOver({{"methods", {{"config/read", {{"result", {{"config", "text"}}}}}}}}), kRefused);
}

TEST(CodexPolicy, RequestFailuresKeepTheirKind) {
  EXPECT_EQ(verifyOver({{"methods", {{"config/read", {{"exit", 1}}}}}}), Kind::runtimeUnavailable);
  qv::test::InstalledFakeCodex fake(Json{{"methods", {{"configRequirements/read", {{"error", {{"code", -32601}}}}}}}});
  auto session = test::startFakeSession(fake);
  EXPECT_THROW(runTask(CodexNoteRuntimePolicy().verify(*session)), CodexRpcFailure);
  runTask(session->close());
}

TEST(CodexPolicy, ThreadReply) {
  const Json good = {{"modelProvider", "openai"},
                     {"model", "gpt-x"},
                     {"cwd", "/home/w"},
                     {"approvalPolicy", "never"},
                     {"sandbox", {{"type", "readOnly"}}},
                     {"instructionSources", Json::array()},
                     {"thread", {{"id", "t"}, {"ephemeral", true}}}};
  EXPECT_NO_THROW(CodexNoteRuntimePolicy::verifyThread(good, "gpt-x", "/home/w"));
  const std::pair<const char*, Json> spoiled[] = {
      {"provider", {{"modelProvider", "other"}}},
      {"model", {{"model", "gpt-y"}}},
      {"cwd", {{"cwd", "/elsewhere"}}},
      {"approval", {{"approvalPolicy", "onRequest"}}},
      {"sandbox type", {{"sandbox", {{"type", "workspaceWrite"}}}}},
      {"sandbox not object", {{"sandbox", "readOnly"}}},
      {"instruction sources", {{"instructionSources", {"AGENTS.md"}}}},
      {"no ephemeral", {{"thread", {{"id", "t"}}}}},
      {"not ephemeral", {{"thread", {{"ephemeral", false}}}}},
  };
  for (const auto& [name, change] : spoiled) {
    SCOPED_TRACE(name);
    Json reply = good;
    for (const auto& [key, value] : change.items()) reply[key] = value;
    try {
      CodexNoteRuntimePolicy::verifyThread(reply, "gpt-x", "/home/w");
      ADD_FAILURE() << "accepted";
    } catch (const AiNoteGenerationException& error) {
      EXPECT_EQ(error.kind(), Kind::runtimeUnsupported);
    }
  }
}

}  // namespace
}  // namespace qv::ai
