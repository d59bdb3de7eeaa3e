// The models an API key may use, for the connection dialog to offer: the
// OpenAI models list, or the Anthropic one page by page. Tight on purpose:
// small bodies, short time limits, no redirects, few pages, and only fixed
// user-safe failure messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/http/http_client.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_provider.h"

namespace qv::ai {

struct AiNoteAvailableModel {
  // As the provider sent it; never blank.
  std::string id;
  std::optional<std::string> displayName;
  friend bool operator==(const AiNoteAvailableModel&, const AiNoteAvailableModel&) = default;
};

enum class AiNoteModelDiscoveryFailure {
  missingCredentials,
  authentication,
  forbidden,
  network,
  unsafeEndpoint,
  unsupportedProvider,
  malformedResponse,
  unavailable,
  tooManyPages,
};

const char* aiNoteModelDiscoverySafeMessage(AiNoteModelDiscoveryFailure failure);

class AiNoteModelDiscoveryException : public std::runtime_error {
 public:
  explicit AiNoteModelDiscoveryException(AiNoteModelDiscoveryFailure failure)
      : std::runtime_error(aiNoteModelDiscoverySafeMessage(failure)), failure_(failure) {}
  AiNoteModelDiscoveryFailure failure() const { return failure_; }
  std::string safeMessage() const { return what(); }

 private:
  AiNoteModelDiscoveryFailure failure_;
};

struct AiNoteModelDiscoveryLimits {
  std::chrono::milliseconds headTimeout{15'000};
  std::chrono::milliseconds bodyTimeout{15'000};
  std::size_t maxBodyBytes = 2'097'152;
  std::size_t maxEntries = 10'000;
  int maxPages = 10;
};

inline constexpr char kAnthropicModelsPageSize[] = "1000";

class AiNoteModelDiscoveryService {
 public:
  AiNoteModelDiscoveryService(std::shared_ptr<HttpClient> http, ApiProviderDefaults defaults,
                              AiNoteModelDiscoveryLimits limits = {});

  // Asks the provider each time; fails with AiNoteModelDiscoveryException.
  Task<std::vector<AiNoteAvailableModel>> listModels(std::string apiKey, std::optional<std::string> endpoint,
                                                     AiNoteProvider provider);
  // Lets the HTTP client go; later listings fail as network.
  void close();

 private:
  Task<std::vector<AiNoteAvailableModel>> listOpenAi(std::string key, std::optional<std::string> endpoint);
  Task<std::vector<AiNoteAvailableModel>> listAnthropic(std::string key);
  Task<std::string> fetch(std::string url, HttpHeaders headers, std::vector<std::string> credentialHeaders);

  std::shared_ptr<HttpClient> http_;
  ApiProviderDefaults defaults_;
  AiNoteModelDiscoveryLimits limits_;
};

// "/models" after the API root's path less every trailing "/".
std::string aiNoteOpenAiModelsUrl(const std::string& apiRoot);

}  // namespace qv::ai
