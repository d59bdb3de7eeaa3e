// The issue-tracker settings of the configuration: the Jira OAuth sign-in
// values exactly as the common asset gives them under "integrations" → "jira".
#pragma once

#include <string>
#include <vector>

namespace qv {

struct JiraAuthConfig {
  std::string baseUrl;
  std::string authBaseUrl;
  std::string clientId;
  std::string redirectUri;
  std::vector<std::string> scopes;
  std::string oauthProxyDomain;
  std::string oauthProxyTokenPath;
  std::string oauthProxyRefreshPath;

  bool operator==(const JiraAuthConfig&) const = default;
};

// The hosts of the Codex ChatGPT sign-in, from the common asset's "codex".
struct CodexHostsConfig {
  std::string chatGptHost;
  std::string authHost;

  bool operator==(const CodexHostsConfig&) const = default;
};

// The default API hosts (host, optionally ":port") of the note providers, from
// the common asset's "aiProviders".
struct AiProviderHostsConfig {
  std::string openAiApiHost;
  std::string anthropicApiHost;

  bool operator==(const AiProviderHostsConfig&) const = default;
};

struct IntegrationsConfig {
  JiraAuthConfig jira;

  bool operator==(const IntegrationsConfig&) const = default;
};

}  // namespace qv
