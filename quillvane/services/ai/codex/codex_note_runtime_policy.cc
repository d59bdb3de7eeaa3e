#include "quillvane/services/ai/codex/codex_note_runtime_policy.h"

#include <algorithm>
#include <array>

namespace qv::ai {

namespace {

[[noreturn]] void reject() { throw AiNoteGenerationException(AiNoteGenerationFailureKind::runtimeUnsupported); }

bool isEmptyValue(const CodexJson& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         ((value.is_object() || value.is_array()) && value.empty());
}

constexpr std::array<const char*, 2> kFreeFeatures = {"api_key_model_discovery", "skip_host_skill_discovery"};

constexpr std::array<const char*, 16> kEmptyMembers = {
    "mcp_servers",  "model_providers", "model_instructions_file", "experimental_compact_prompt_file",
    "compact_prompt", "notify",        "hooks",                   "skills",
    "plugins",      "agents",          "exec",                    "otel",
    "service_name", "experimental_realtime_ws_base_url", "model_catalog_json", "model_catalog_file"};

void checkRequirements(const CodexJson& requirements, const CodexDeployment& deployment) {
  if (requirements.is_null()) return;
  if (!requirements.is_object()) reject();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"allowedApprovalPolicies", "never"}, {"allowedSandboxModes", "read-only"},
      {"allowedWebSearchModes", "disabled"}, {"allowedLoginMethods", "chatgpt"},
      {"modelProvider", "openai"},          {"cliAuthCredentialsStore", "keyring"},
      {"chatgptBaseUrl", deployment.chatGptBaseUrl()}};
  for (const auto& [key, value] : requirements.items()) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
        (value.is_object() && value.empty())) {
      continue;
    }
    auto want = std::find_if(expected.begin(), expected.end(), [&](const auto& each) { return each.first == key; });
    if (value.is_array() && value.empty() && want == expected.end()) continue;
    if (key == "featureRequirements" && value.is_object()) {
      for (const auto& [feature, required] : value.items()) {
        if (feature == "skip_host_skill_discovery" ? required == false : required == true) reject();
      }
      continue;
    }
    if (want == expected.end()) reject();
    const CodexJson wanted = want->second;
    if (value.is_array() ? std::find(value.begin(), value.end(), wanted) == value.end() : value != wanted) reject();
  }
}

const CodexJson* follow(const CodexJson& config, const std::string& dottedKey) {
  const CodexJson* at = &config;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = dottedKey.find('.', start);
    const std::string part = dottedKey.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto found = at->find(part);
    if (found == at->end()) return nullptr;
    at = &*found;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

void checkConfig(const CodexJson& config, const CodexDeployment& deployment) {
  if (!config.is_object()) reject();
  for (const auto& [key, value] : codexConfigurationOverrides(deployment)) {
    const CodexJson* found = follow(config, key);
    if (!found || *found != value) reject();
  }
  auto features = config.find("features");
  if (features == config.end() || !features->is_object()) reject();
  for (const std::string& feature : codexDisabledFeatures()) {
    auto found = features->find(feature);
    if (found == features->end() || *found != false) reject();
  }
  for (const auto& [feature, value] : features->items()) {
    const bool free = std::find(kFreeFeatures.begin(), kFreeFeatures.end(), feature) != kFreeFeatures.end();
    if (value.is_null() || value == false) continue;
    if (free && value.is_boolean()) continue;
    reject();
  }
  for (const char* member : kEmptyMembers) {
    auto found = config.find(member);
    if (found != config.end() && !isEmptyValue(*found)) reject();
  }
}

}  // namespace

Task<void> CodexNoteRuntimePolicy::verify(CodexAppServerSession& session) const {
  const CodexDeployment deployment = deployment_;
  const CodexJson requirementsReply = co_await session.request("configRequirements/read", CodexJson::object());
  auto requirements = requirementsReply.find("requirements");
  if (requirements == requirementsReply.end()) reject();
  checkRequirements(*requirements, deployment);
  CodexJson params = CodexJson::object();
  params["cwd"] = session.workingDirectory();
  params["includeLayers"] = false;
  const CodexJson configReply = co_await session.request("config/read", std::move(params));
  auto config = configReply.find("config");
  if (config == configReply.end()) reject();
  checkConfig(*config, deployment);
}

void CodexNoteRuntimePolicy::verifyThread(const CodexJson& reply, const std::string& model,
                                          const std::string& workingDirectory) {
  auto is = [&](const char* key, const CodexJson& want) {
    auto found = reply.find(key);
    return found != reply.end() && *found == want;
  };
  if (!reply.is_object() || !is("modelProvider", "openai") || !is("model", model) || !is("cwd", workingDirectory) ||
      !is("approvalPolicy", "never")) {
    reject();
  }
  auto sandbox = reply.find("sandbox");
  if (sandbox == reply.end() || !sandbox->is_object() || sandbox->value("type", CodexJson()) != "readOnly") reject();
  auto sources = reply.find("instructionSources");
  if (sources == reply.end() || !sources->is_array() || !sources->empty()) reject();
  auto thread = reply.find("thread");
  if (thread == reply.end() || !thread->is_object() || thread->value("ephemeral", CodexJson()) != true) reject();
}

}  // namespace qv::ai
