#include "quillvane/services/ai/llm/llm_chat_client.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <string_view>
#include <utility>

#include "quillvane_schema/sync/base64.h"

namespace qv::ai::llm {

namespace {

using nlohmann::json;

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

json openAiBody(const LlmChatRequest& chat) {
  json messages = json::array();
  if (!chat.system.empty()) messages.push_back({{"role", "system"}, {"content", chat.system}});
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", chat.text}});
  for (const LlmAttachment& image : chat.attachments) {
    content.push_back(
        {{"type", "image_url"},
         {"image_url", {{"url", "data:" + image.mimeType + ";base64," + schema::base64Encode(image.bytes)}}}});
  }
  messages.push_back({{"role", "user"}, {"content", std::move(content)}});
  return {{"model", chat.model}, {"stream", true}, {"messages", std::move(messages)}};
}

json anthropicBody(const LlmChatRequest& chat) {
  json content = json::array();
  for (const LlmAttachment& image : chat.attachments) {
    content.push_back({{"type", "image"},
                       {"source",
                        {{"type", "base64"}, {"media_type", image.mimeType}, {"data", schema::base64Encode(image.bytes)}}}});
  }
  content.push_back({{"type", "text"}, {"text", chat.text}});
  json body = {{"model", chat.model},
               {"max_tokens", kAnthropicDefaultMaxTokens},
               {"stream", true},
               {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
  if (!chat.system.empty()) body["system"] = chat.system;
  return body;
}

// Reads the failure body within its bound and names the OpenAI error code.
Task<std::optional<std::string>> errorCodeOf(HttpStreamedResponse& response, LlmProtocol protocol) {
  std::string body;
  while (std::optional<std::string> chunk = co_await response.read()) {
    if (body.size() + chunk->size() > kLlmMaxLineBytes) {
      response.cancel();
      throw LlmStreamError("The provider's error body is too long.");
    }
    body += *chunk;
  }
  if (protocol != LlmProtocol::openAi) co_return std::nullopt;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const json& code = parsed["error"].value("code", json());
    if (code.is_string()) co_return code.get<std::string>();
  }
  co_return std::nullopt;
}

class SseChatStream final : public LlmChatStream {
 public:
  SseChatStream(LlmProtocol protocol, HttpStreamedResponse response)
      : protocol_(protocol), response_(std::move(response)) {}

  Task<std::optional<std::string>> next() override {
    while (pieces_.empty()) {
      if (done_ || cancelled_) co_return std::nullopt;
      std::optional<std::string> chunk = co_await response_.read();
      if (!chunk) {
        take("\n");
        dispatch();
        done_ = true;
        continue;
      }
      take(*chunk);
    }
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }

  void cancel() override {
    cancelled_ = true;
    response_.cancel();
  }

 private:
  // Splits into lines; a line never grows past the bound.
  void take(std::string_view bytes) {
    while (!bytes.empty() && !done_) {
      const std::size_t end = bytes.find('\n');
      const std::string_view part = bytes.substr(0, end);
      if (line_.size() + part.size() > kLlmMaxLineBytes) fail("An event line is too long.");
      line_.append(part);
      if (end == std::string_view::npos) return;
      bytes.remove_prefix(end + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      onLine(line_);
      line_.clear();
    }
  }

  void onLine(std::string_view line) {
    if (line.empty()) {
      dispatch();
      return;
    }
    if (!line.starts_with("data:")) return;  // event names, ids, comments
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (has_data_) data_ += '\n';
    if (data_.size() + line.size() > kLlmMaxLineBytes) fail("An event is too long.");
    data_.append(line);
    has_data_ = true;
  }

  void dispatch() {
    if (!has_data_) return;
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    if (protocol_ == LlmProtocol::openAi) {
      if (data == "[DONE]") {
        done_ = true;
        return;
      }
      const json event = json::parse(data, nullptr, false);
      if (!event.is_object()) fail("An event is not a JSON object.");
      if (event.contains("error")) fail("The provider failed inside the stream.");
      const json& choices = event.value("choices", json::array());
      if (!choices.is_array() || choices.empty() || !choices[0].is_object()) return;
      const json& delta = choices[0].value("delta", json::object());
      const json& content = delta.is_object() ? delta.value("content", json()) : json();
      pieces_.push_back(content.is_string() ? content.get<std::string>() : std::string());
      return;
    }
    const json event = json::parse(data, nullptr, false);
    if (!event.is_object()) fail("An event is not a JSON object.");
    const std::string type = event.value("type", "");
    if (type == "error") fail("The provider failed inside the stream.");
    if (type == "message_stop") {
      done_ = true;
      return;
    }
    if (type != "content_block_delta") return;
    const json& delta = event.value("delta", json::object());
    if (!delta.is_object() || delta.value("type", "") != "text_delta") return;
    const json& text = delta.value("text", json());
    pieces_.push_back(text.is_string() ? text.get<std::string>() : std::string());
  }

  [[noreturn]] void fail(const char* what) {
    done_ = true;
    line_.clear();
    data_.clear();
    response_.cancel();
    throw LlmStreamError(what);
  }

  LlmProtocol protocol_;
  HttpStreamedResponse response_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
  std::deque<std::string> pieces_;
  bool done_ = false;
  bool cancelled_ = false;
};

}  // namespace

HttpRequest buildLlmChatRequest(const LlmProvider& provider, const LlmChatRequest& chat) {
  HttpRequest request;
  request.method = "POST";
  request.headers.set("Content-Type", "application/json");
  request.headers.set("Accept", "text/event-stream");
  if (provider.protocol == LlmProtocol::openAi) {
    request.url = withoutTrailingSlashes(provider.baseUrl) + "/chat/completions";
    if (provider.apiKey) request.headers.set("Authorization", "Bearer " + *provider.apiKey);
    request.body = openAiBody(chat).dump();
  } else {
    request.url = withoutTrailingSlashes(provider.baseUrl) + "/v1/messages";
    if (provider.apiKey) request.headers.set("x-api-key", *provider.apiKey);
    request.headers.set("anthropic-version", kAnthropicApiVersion);
    request.credentialHeaders.push_back("x-api-key");
    request.body = anthropicBody(chat).dump();
  }
  request.connectTimeout = std::chrono::seconds(30);
  return request;
}

Task<std::unique_ptr<LlmChatStream>> openLlmChatStream(HttpClient& http, LlmProvider provider, LlmChatRequest chat,
                                                       CancellationToken cancellation) {
  HttpStreamedResponse response = co_await http.open(buildLlmChatRequest(provider, chat), cancellation);
  if (response.status() < 200 || response.status() > 299) {
    std::optional<std::string> code = co_await errorCodeOf(response, provider.protocol);
    throw LlmApiError(provider.protocol, response.status(), std::move(code));
  }
  co_return std::make_unique<SseChatStream>(provider.protocol, std::move(response));
}

}  // namespace qv::ai::llm
