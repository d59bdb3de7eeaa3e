// A language-model provider on 127.0.0.1 (an ephemeral port) speaking the
// OpenAI or the Anthropic chat protocol over real HTTP: streamed answers as
// server-sent events, failure statuses with the provider's error body, and
// the model lists. Records every chat request as the provider would see it
// and notices when a client leaves a streamed answer. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::test {

// The provider's own error message in every failure body: it must never
// reach a user-visible message or the log.
inline constexpr char kFakeProviderErrorText[] = "provider-internal-detail-7f3a";

class FakeModelProvider {
 public:
  enum class Protocol { openAi, anthropic };

  // How the next chat requests are answered.
  struct ChatScript {
    int status = 200;
    // Before the response head is sent.
    std::chrono::milliseconds headDelay{0};
    // Each one event; "" is an event without text.
    std::vector<std::string> deltas = {"OK"};
    // Between two events of the answer.
    std::chrono::milliseconds deltaInterval{0};
    // After the deltas: keep the answer open (keep-alive lines only) until
    // the client leaves or the provider stops.
    bool stall = false;
    // After the deltas: one event line that never ends.
    bool endlessLine = false;
    // For a failure status: the error code of the body (OpenAI's "code").
    std::optional<std::string> errorCode;
    // For a failure status: pad the error body to this many bytes.
    std::size_t errorBodyBytes = 0;
  };

  struct ChatRecord {
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    nlohmann::json body;
    std::optional<std::string> header(std::string_view name) const;
    // Read from the body in the protocol's form.
    std::optional<std::string> system() const;
    std::string model() const;
    std::string text() const;
    // MIME type and base64 data of each image part, in order.
    std::vector<std::pair<std::string, std::string>> images() const;
    Protocol protocol = Protocol::openAi;
  };

  // A models-list request and what it is answered with.
  struct ModelsRequest {
    std::string query;
    std::optional<std::string> afterId;
    std::optional<std::string> limit;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(std::string_view name) const;
  };
  struct ModelsAnswer {
    ModelsAnswer() = default;
    ModelsAnswer(int status, std::string body) : status(status), body(std::move(body)) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    // Sent in pieces this far apart; none: at once.
    std::optional<std::chrono::milliseconds> dripInterval;
    std::size_t dripBytes = 1;
    // Without a Content-Length (chunked).
    bool undeclaredLength = false;
  };
  using ModelsHandler = std::function<ModelsAnswer(const ModelsRequest&)>;

  explicit FakeModelProvider(Protocol protocol);
  FakeModelProvider(const FakeModelProvider&) = delete;
  FakeModelProvider& operator=(const FakeModelProvider&) = delete;
  ~FakeModelProvider();

  // "http://127.0.0.1:<port>"; the OpenAI API root is rootUrl() + "/v1".
  std::string rootUrl() const;
  Protocol protocol() const { return protocol_; }

  void script(ChatScript script);
  std::vector<ChatRecord> chats() const;
  // Waits until a client has left a streamed answer before its end.
  bool waitForDisconnect(std::chrono::milliseconds limit);
  bool sawDisconnect() const;

  // GET /v1/models (paths are exact; the OpenAI list lives at /v1/models).
  void onModels(ModelsHandler handler);
  std::vector<ModelsRequest> modelsRequests() const;
  std::vector<std::string> requestPaths() const;

  // The wire forms of a models page.
  static std::string openAiModels(const std::vector<std::string>& ids);
  static std::string anthropicPage(const std::vector<std::pair<std::string, std::string>>& models,
                                   const nlohmann::json& hasMore, const std::optional<std::string>& lastId);

  void stop();

 private:
  bool stopping() const;

  Protocol protocol_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool disconnected_ = false;
  ChatScript script_;
  std::vector<ChatRecord> chats_;
  ModelsHandler models_;
  std::vector<ModelsRequest> models_requests_;
  std::vector<std::string> paths_;
};

}  // namespace qv::test
