#include "testing/fakes/fake_model_provider.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A provider message that must never reach the user or the log.
constexpr const char* kProviderSecretText = kFakeProviderErrorText;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> headerIn(const std::vector<std::pair<std::string, std::string>>& headers,
                                    std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> headersOf(const httplib::Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(name, value);
  return headers;
}

std::string queryOf(const httplib::Request& request) {
  const std::size_t question = request.target.find('?');
  return question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

std::string openAiEvent(const std::string& text) {
  json delta = json::object();
  delta["content"] = text;
  if (text.empty()) delta["role"] = "assistant";
  const json event = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  return "data: " + event.dump() + "\n\n";
}

std::string anthropicEvent(const std::string& type, const json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

std::string anthropicDelta(const std::string& text) {
  return anthropicEvent("content_block_delta", {{"type", "content_block_delta"},
                                                {"index", 0},
                                                {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string errorBody(FakeModelProvider::Protocol protocol, int status, const FakeModelProvider::ChatScript& script) {
  json body;
  if (protocol == FakeModelProvider::Protocol::openAi) {
    body = {{"error",
             {{"message", kProviderSecretText},
              {"type", status == 429 ? "insufficient_quota" : "invalid_request_error"},
              {"param", nullptr},
              {"code", script.errorCode ? json(*script.errorCode) : json(nullptr)}}}};
  } else {
    body = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", kProviderSecretText}}}};
  }
  std::string text = body.dump();
  if (script.errorBodyBytes > text.size()) {
    body["error"]["message"] = std::string(kProviderSecretText) + std::string(script.errorBodyBytes - text.size(), 'x');
    text = body.dump();
  }
  return text;
}

}  // namespace

std::optional<std::string> FakeModelProvider::ChatRecord::header(std::string_view name) const {
  return headerIn(headers, name);
}

std::optional<std::string> FakeModelProvider::ModelsRequest::header(std::string_view name) const {
  return headerIn(headers, name);
}

std::optional<std::string> FakeModelProvider::ChatRecord::system() const {
  if (protocol == Protocol::anthropic) {
    if (body.contains("system")) return body["system"].get<std::string>();
    return std::nullopt;
  }
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") == "system") return message["content"].get<std::string>();
  }
  return std::nullopt;
}

std::string FakeModelProvider::ChatRecord::model() const { return body.value("model", ""); }

std::string FakeModelProvider::ChatRecord::text() const {
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") != "user") continue;
    for (const json& part : message.value("content", json::array())) {
      if (part.value("type", "") == "text") return part.value("text", "");
    }
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> FakeModelProvider::ChatRecord::images() const {
  std::vector<std::pair<std::string, std::string>> images;
  for (const json& message : body.value("messages", json::array())) {
    if (message.value("role", "") != "user") continue;
    for (const json& part : message.value("content", json::array())) {
      if (protocol == Protocol::openAi && part.value("type", "") == "image_url") {
        // data:MIME;base64,DATA
        const std::string url = part["image_url"].value("url", "");
        const std::size_t semicolon = url.find(';');
        const std::size_t comma = url.find(',');
        if (!url.starts_with("data:") || semicolon == std::string::npos || comma == std::string::npos) continue;
        images.emplace_back(url.substr(5, semicolon - 5), url.substr(comma + 1));
      } else if (protocol == Protocol::anthropic && part.value("type", "") == "image") {
        images.emplace_back(part["source"].value("media_type", ""), part["source"].value("data", ""));
      }
    }
  }
  return images;
}

FakeModelProvider::FakeModelProvider(Protocol protocol)
    : protocol_(protocol), server_(std::make_unique<httplib::Server>()) {
  const char* chatPath = protocol == Protocol::openAi ? "/v1/chat/completions" : "/v1/messages";
  server_->Post(chatPath, [this](const httplib::Request& request, httplib::Response& response) {
    ChatRecord record;
    record.protocol = protocol_;
    record.path = request.path;
    record.query = queryOf(request);
    record.headers = headersOf(request);
    record.body = json::parse(request.body, nullptr, false);
    ChatScript script;
    {
      std::lock_guard lock(mutex_);
      chats_.push_back(record);
      paths_.push_back(request.path);
      script = script_;
    }
    if (script.headDelay.count() > 0) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, script.headDelay, [this] { return stopping_; });
    }
    if (script.status < 200 || script.status > 299) {
      response.status = script.status;
      response.set_content(errorBody(protocol_, script.status, script), "application/json");
      return;
    }
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "text/event-stream", [this, script, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          auto write = [&](const std::string& text) {
            if (sink.write(text.data(), text.size())) return true;
            std::lock_guard lock(mutex_);
            disconnected_ = true;
            changed_.notify_all();
            return false;
          };
          const bool openAi = protocol_ == Protocol::openAi;
          if (sent == 0 && !openAi) {
            json message = json::object();
            message["id"] = "msg_fake";
            message["type"] = "message";
            message["role"] = "assistant";
            message["content"] = json::array();
            message["model"] = "fake";
            json start = json::object();
            start["type"] = "message_start";
            start["message"] = message;
            json block = json::object();
            block["type"] = "content_block_start";
            block["index"] = 0;
            block["content_block"] = {{"type", "text"}, {"text", ""}};
            if (!write(anthropicEvent("message_start", start) + anthropicEvent("content_block_start", block))) {
              return false;
            }
          }
          for (; sent < script.deltas.size(); ++sent) {
            if (sent > 0 && script.deltaInterval.count() > 0) {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, script.deltaInterval, [this] { return stopping_; })) return false;
            }
            const std::string& text = script.deltas[sent];
            if (!write(openAi ? openAiEvent(text) : anthropicDelta(text))) return false;
          }
          if (script.endlessLine) {
            // One event line that never ends, until the client gives up.
            if (!write(openAi ? "data: {\"choices\":[{\"delta\":{\"content\":\"" : "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\""))
              return false;
            const std::string filler(64 * 1024, 'x');
            for (int i = 0; i < 4096 && !stopping(); ++i) {
              if (!write(filler)) return false;
            }
            return false;
          }
          if (script.stall) {
            while (!stopping()) {
              if (!write(openAi ? ": keep-alive\n\n" : anthropicEvent("ping", {{"type", "ping"}}))) return false;
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, 20ms, [this] { return stopping_; })) break;
            }
            return false;
          }
          const std::string end =
              openAi ? std::string("data: [DONE]\n\n")
                     : anthropicEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                           anthropicEvent("message_delta", {{"type", "message_delta"},
                                                            {"delta", {{"stop_reason", "end_turn"}}}}) +
                           anthropicEvent("message_stop", {{"type", "message_stop"}});
          if (!write(end)) return false;
          sink.done();
          return true;
        });
  });
  server_->Get("/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
    ModelsRequest record;
    record.query = queryOf(request);
    record.headers = headersOf(request);
    if (request.has_param("after_id")) record.afterId = request.get_param_value("after_id");
    if (request.has_param("limit")) record.limit = request.get_param_value("limit");
    ModelsHandler handler;
    {
      std::lock_guard lock(mutex_);
      models_requests_.push_back(record);
      paths_.push_back(request.path);
      handler = models_;
    }
    ModelsAnswer answer = handler ? handler(record) : ModelsAnswer(404, "{}");
    response.status = answer.status;
    std::string contentType = "application/json";
    for (const auto& [name, value] : answer.headers) {
      if (sameName(name, "Content-Type")) contentType = value;
      else response.set_header(name, value);
    }
    if (!answer.dripInterval && !answer.undeclaredLength) {
      response.set_content(answer.body, contentType);
      return;
    }
    auto body = std::make_shared<std::string>(std::move(answer.body));
    auto provide = [this, body, answer](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      std::size_t step = answer.dripInterval ? answer.dripBytes : body->size() - offset;
      step = std::min(step, body->size() - offset);
      if (answer.dripInterval) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, *answer.dripInterval, [this] { return stopping_; })) return false;
      }
      return sink.write(body->data() + offset, step);
    };
    if (answer.undeclaredLength) {
      // The offset counts the bytes written so far, as for a declared length.
      response.set_chunked_content_provider(contentType, provide);
    } else {
      response.set_content_provider(body->size(), contentType,
                                    [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                                      return provide(offset, sink);
                                    });
    }
  });
  // One request per connection, so stopping never waits out an idle keep-alive.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("The fake model provider could not bind a port.");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

FakeModelProvider::~FakeModelProvider() { stop(); }

std::string FakeModelProvider::rootUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelProvider::script(ChatScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<FakeModelProvider::ChatRecord> FakeModelProvider::chats() const {
  std::lock_guard lock(mutex_);
  return chats_;
}

bool FakeModelProvider::waitForDisconnect(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return disconnected_; });
}

bool FakeModelProvider::sawDisconnect() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

void FakeModelProvider::onModels(ModelsHandler handler) {
  std::lock_guard lock(mutex_);
  models_ = std::move(handler);
}

std::vector<FakeModelProvider::ModelsRequest> FakeModelProvider::modelsRequests() const {
  std::lock_guard lock(mutex_);
  return models_requests_;
}

std::vector<std::string> FakeModelProvider::requestPaths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::string FakeModelProvider::openAiModels(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const std::string& id : ids) {
    data.push_back({{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "system"}});
  }
  return json{{"object", "list"}, {"data", std::move(data)}}.dump();
}

std::string FakeModelProvider::anthropicPage(const std::vector<std::pair<std::string, std::string>>& models,
                                             const json& hasMore, const std::optional<std::string>& lastId) {
  json data = json::array();
  for (const auto& [id, name] : models) {
    data.push_back({{"type", "model"}, {"id", id}, {"display_name", name}, {"created_at", "2025-01-01T00:00:00Z"}});
  }
  json page = {{"data", std::move(data)}, {"has_more", hasMore}};
  page["first_id"] = models.empty() ? json(nullptr) : json(models.front().first);
  page["last_id"] = lastId ? json(*lastId) : json(nullptr);
  return page.dump();
}

bool FakeModelProvider::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void FakeModelProvider::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::test
