// The note back end for OpenAI, Anthropic and OpenAI-compatible endpoints,
// reached over their HTTP chat APIs: one streamed completion per request.
// Holds no per-request state; one instance serves all three providers.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http_client.h"
#include "quillvane/config/integrations_config.h"
#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/llm/llm_chat_client.h"

namespace qv::ai {

// Where openAi and anthropic connections without an endpoint go.
struct ApiProviderDefaults {
  // The OpenAI API root ("https://host/v1").
  std::string openAiBaseUrl;
  // The Anthropic host root ("https://host").
  std::string anthropicBaseUrl;
};

// Without surrounding blanks (keys, model ids).
std::string trimmedAiNoteText(const std::string& text);

// https to each configured host; plain http only to a literal loopback
// address (a test's stand-in), never to a name.
std::string aiProviderBaseUrl(const std::string& hostAndPort);
ApiProviderDefaults apiProviderDefaultsFor(const AiProviderHostsConfig& hosts);

inline constexpr char kOpenAiCompatibleClientName[] = "quillvane-openai-compatible";
inline constexpr char kOpenAiCompatibleDisplayName[] = "OpenAI-compatible endpoint";
inline constexpr char kNoteImageAttachmentName[] = "note-image";

class ApiProviderAiNoteGenerationAdapter final : public AiNoteGenerationAdapter {
 public:
  ApiProviderAiNoteGenerationAdapter(std::shared_ptr<HttpClient> http, ApiProviderDefaults defaults);

  std::unique_ptr<AiNoteGenerationStream> generate(const AiNoteGenerationRequest& request,
                                                   const AiNoteGenerationConnection& connection) override;

  // The client a connection is sent through; throws AiNoteGenerationException.
  llm::LlmProvider _createProvider(const AiNoteGenerationConnection& connection) const;
  static void _validateEndpoint(const std::string& uri);
  static void _validateOptionalEndpoint(const std::optional<std::string>& uri);
  static std::string _requiredApiKey(const std::optional<std::string>& key);

 private:
  std::shared_ptr<HttpClient> http_;
  ApiProviderDefaults defaults_;
};

// Whatever sending or streaming threw, as the failure the user sees.
AiNoteGenerationException mapApiProviderNoteError(std::exception_ptr error);

}  // namespace qv::ai
