#include "quillvane/services/ai/ai_note_api_provider_adapter.h"

#include <utility>

#include "base/http/http_errors.h"
#include "base/http/loopback_host.h"
#include "quillvane/services/ai/ai_note_endpoint.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

class ApiProviderStream final : public AiNoteGenerationStream {
 public:
  ApiProviderStream(ApiProviderAiNoteGenerationAdapter& adapter, std::shared_ptr<HttpClient> http,
                    AiNoteGenerationRequest request, AiNoteGenerationConnection connection)
      : adapter_(adapter), http_(std::move(http)), request_(std::move(request)), connection_(std::move(connection)) {}

  Task<std::optional<std::string>> next() override {
    if (cancelled_ || ended_) co_return std::nullopt;
    if (!started_) {
      started_ = true;
      try {
        validateAiNoteGenerationImages(request_.images());
        provider_ = adapter_._createProvider(connection_);
      } catch (...) {
        ended_ = true;
        throw;
      }
    }
    try {
      if (!stream_) {
        llm::LlmChatRequest chat;
        chat.model = trimmedAiNoteText(connection_.model);
        chat.system = request_.baseInstructions();
        chat.text = request_.text();
        for (const AiNoteGenerationImage& image : request_.images()) {
          chat.attachments.push_back({image.bytes(), image.mimeType(), kNoteImageAttachmentName});
        }
        std::unique_ptr<llm::LlmChatStream> opened =
            co_await llm::openLlmChatStream(*http_, *provider_, std::move(chat), source_.token());
        if (cancelled_) co_return std::nullopt;
        stream_ = std::move(opened);
      }
      while (true) {
        std::optional<std::string> piece = co_await stream_->next();
        if (cancelled_) co_return std::nullopt;
        if (!piece) {
          ended_ = true;
          stream_.reset();
          co_return std::nullopt;
        }
        if (!piece->empty()) co_return piece;
      }
    } catch (...) {
      ended_ = true;
      if (stream_) stream_->cancel();
      stream_.reset();
      if (cancelled_) co_return std::nullopt;
      throw mapApiProviderNoteError(std::current_exception());
    }
  }

  Task<void> cancel() override {
    cancelled_ = true;
    source_.cancel();
    if (stream_) stream_->cancel();
    co_return;
  }

 private:
  ApiProviderAiNoteGenerationAdapter& adapter_;
  std::shared_ptr<HttpClient> http_;
  AiNoteGenerationRequest request_;
  AiNoteGenerationConnection connection_;
  std::optional<llm::LlmProvider> provider_;
  std::unique_ptr<llm::LlmChatStream> stream_;
  CancellationSource source_;
  bool started_ = false;
  bool ended_ = false;
  bool cancelled_ = false;
};

}  // namespace

std::string trimmedAiNoteText(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string aiProviderBaseUrl(const std::string& hostAndPort) {
  std::string host = hostAndPort;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return (isLiteralLoopbackAddress(host) ? "http://" : "https://") + hostAndPort;
}

ApiProviderDefaults apiProviderDefaultsFor(const AiProviderHostsConfig& hosts) {
  return {aiProviderBaseUrl(hosts.openAiApiHost) + "/v1", aiProviderBaseUrl(hosts.anthropicApiHost)};
}

ApiProviderAiNoteGenerationAdapter::ApiProviderAiNoteGenerationAdapter(std::shared_ptr<HttpClient> http,
                                                                       ApiProviderDefaults defaults)
    : http_(std::move(http)), defaults_(std::move(defaults)) {}

std::unique_ptr<AiNoteGenerationStream> ApiProviderAiNoteGenerationAdapter::generate(
    const AiNoteGenerationRequest& request, const AiNoteGenerationConnection& connection) {
  return std::make_unique<ApiProviderStream>(*this, http_, request, connection);
}

void ApiProviderAiNoteGenerationAdapter::_validateEndpoint(const std::string& uri) {
  if (!isValidAiNoteEndpoint(uri)) throw AiNoteGenerationException(Kind::invalidConfiguration);
  if (isAiNoteOpenAiRequestRoute(uri)) throw AiNoteGenerationException(Kind::invalidBaseUrl);
}

void ApiProviderAiNoteGenerationAdapter::_validateOptionalEndpoint(const std::optional<std::string>& uri) {
  if (uri) _validateEndpoint(*uri);
}

std::string ApiProviderAiNoteGenerationAdapter::_requiredApiKey(const std::optional<std::string>& key) {
  std::string value = key ? trimmedAiNoteText(*key) : std::string();
  if (value.empty()) throw AiNoteGenerationException(Kind::invalidConfiguration);
  return value;
}

llm::LlmProvider ApiProviderAiNoteGenerationAdapter::_createProvider(const AiNoteGenerationConnection& connection) const {
  if (trimmedAiNoteText(connection.model).empty()) throw AiNoteGenerationException(Kind::invalidConfiguration);
  llm::LlmProvider provider;
  switch (connection.provider) {
    case AiNoteProvider::openAi:
      provider.protocol = llm::LlmProtocol::openAi;
      provider.apiKey = _requiredApiKey(connection.apiKey);
      _validateOptionalEndpoint(connection.endpoint);
      provider.baseUrl = connection.endpoint.value_or(defaults_.openAiBaseUrl);
      return provider;
    case AiNoteProvider::anthropic:
      provider.protocol = llm::LlmProtocol::anthropic;
      provider.apiKey = _requiredApiKey(connection.apiKey);
      if (connection.endpoint) throw AiNoteGenerationException(Kind::invalidConfiguration);
      provider.baseUrl = defaults_.anthropicBaseUrl;
      return provider;
    case AiNoteProvider::openAiCompatible:
      if (!connection.endpoint) throw AiNoteGenerationException(Kind::invalidConfiguration);
      _validateEndpoint(*connection.endpoint);
      provider.protocol = llm::LlmProtocol::openAi;
      provider.apiKey = connection.apiKey;
      provider.baseUrl = *connection.endpoint;
      provider.name = kOpenAiCompatibleClientName;
      provider.displayName = kOpenAiCompatibleDisplayName;
      return provider;
    case AiNoteProvider::codexSubscription:
      break;
  }
  throw AiNoteGenerationException(Kind::invalidConfiguration);
}

AiNoteGenerationException mapApiProviderNoteError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationException& failure) {
    return failure;
  } catch (const llm::LlmApiError& api) {
    const int status = api.status();
    if (status == 401 || status == 403) return AiNoteGenerationException(Kind::authentication);
    if (status == 402 || status == 429) return AiNoteGenerationException(Kind::quota);
    if (status == 404 || status >= 500) return AiNoteGenerationException(Kind::unavailable);
    if (api.protocol() == llm::LlmProtocol::openAi && api.code() == "model_not_found") {
      return AiNoteGenerationException(Kind::unavailable);
    }
    if (status == 408) return AiNoteGenerationException(Kind::network);
    return AiNoteGenerationException(Kind::provider);
  } catch (const HttpNetworkError&) {
    return AiNoteGenerationException(Kind::network);
  } catch (const HttpTimeoutError&) {
    return AiNoteGenerationException(Kind::network);
  } catch (const HttpError&) {
    return AiNoteGenerationException(Kind::network);
  } catch (...) {
    return AiNoteGenerationException(Kind::provider);
  }
}

}  // namespace qv::ai
