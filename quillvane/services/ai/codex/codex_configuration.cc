#include "quillvane/services/ai/codex/codex_configuration.h"

namespace qv::ai {

std::vector<std::pair<std::string, CodexJson>> codexConfigurationOverrides(const CodexDeployment& deployment) {
  return {
      {"model_provider", "openai"},
      {"forced_login_method", "chatgpt"},
      {"cli_auth_credentials_store", "keyring"},
      {"chatgpt_base_url", deployment.chatGptBaseUrl()},
      {"openai_base_url", "https://" + deployment.chatGptHost + "/backend-api/codex"},
      {"developer_instructions", ""},
      {"instructions", ""},
      {"project_doc_max_bytes", 0},
      {"approval_policy", "never"},
      {"sandbox_mode", "read-only"},
      {"web_search", "disabled"},
      {"analytics.enabled", false},
      {"features.skip_host_skill_discovery", true},
  };
}

const std::vector<std::string>& codexDisabledFeatures() {
  static const std::vector<std::string> features = {
      "shell_tool",      "apps",
      "multi_agent",     "multi_agent_v2",
      "remote_plugin",   "browser_use",
      "browser_use_external", "browser_use_full_cdp_access",
      "computer_use",    "code_mode",
      "code_mode_host",  "code_mode_only",
      "plugins",         "hooks",
      "unified_exec",    "view_image",
      "skill_search",    "workspace_dependencies",
      "memories",        "js_repl",
      "skill_mcp_dependency_install", "in_app_browser",
      "in_app_chat",     "in_app_local_automation",
      "in_app_dictation", "in_app_updates",
      "realtime_conversation", "standalone_web_search",
      "sleep_tool",      "goals",
      "auth_elicitation", "tool_call_mcp_elicitation",
      "mentions_v2",     "tool_suggest",
  };
  return features;
}

std::vector<std::string> codexAppServerArguments(const CodexDeployment& deployment) {
  std::vector<std::string> arguments = {"app-server", "--listen", "stdio://"};
  for (const auto& [key, value] : codexConfigurationOverrides(deployment)) {
    arguments.push_back("-c");
    arguments.push_back(key + "=" + value.dump());
  }
  for (const std::string& feature : codexDisabledFeatures()) {
    arguments.push_back("--disable");
    arguments.push_back(feature);
  }
  return arguments;
}

}  // namespace qv::ai
