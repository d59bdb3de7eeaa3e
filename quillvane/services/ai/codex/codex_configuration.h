// The locked-down configuration every Codex app-server child is started with,
// and which the runtime policy checks the running child against.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

// The ChatGPT web host and the account-authentication host, deployment values
// of the configuration asset; the two hosts a sign-in URL may name.
struct CodexDeployment {
  std::string chatGptHost = "chatgpt.com";
  std::string authHost = "auth.openai.com";
  std::string chatGptBaseUrl() const { return "https://" + chatGptHost + "/backend-api"; }
};

// Key and value of each "-c" override, in command-line order.
std::vector<std::pair<std::string, CodexJson>> codexConfigurationOverrides(const CodexDeployment& deployment);

// The features switched off with "--disable", in command-line order.
const std::vector<std::string>& codexDisabledFeatures();

// Everything after the executable: "app-server", "--listen", "stdio://", the
// overrides, then the disabled features.
std::vector<std::string> codexAppServerArguments(const CodexDeployment& deployment);

}  // namespace qv::ai
