// A scripted HTTP server on 127.0.0.1 (an ephemeral port) for tests: routes
// answer from a queue of canned responses, then from a handler, else 404.
// Every request is logged before it is answered. With kSelfSignedTls it speaks
// HTTPS with a certificate no client trusts. Runs on its own threads;
// all members are thread-safe. Delays end early when the server stops.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fakes/temp_dir.h"

namespace httplib {
class Server;
}

namespace qv::test {

struct FakeHttpRequest {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  std::multimap<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct FakeHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before answering (cut short by stop()).
  std::optional<std::chrono::milliseconds> delay;

  static FakeHttpResponse text(int status, std::string body);
  static FakeHttpResponse json(int status, const nlohmann::json& body);
  static FakeHttpResponse redirect(int status, std::string location);
  // Answers only when the server stops: for time-outs and cancellation.
  static FakeHttpResponse never();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

  enum class Transport { kPlain, kSelfSignedTls };

  explicit FakeHttpServer(Transport transport = Transport::kPlain);
  // HTTPS with the given certificate and key (PEM files).
  FakeHttpServer(const std::filesystem::path& certificate, const std::filesystem::path& privateKey);
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;
  ~FakeHttpServer();

  // "http://127.0.0.1:<port>" (https with TLS), no trailing slash.
  std::string baseUrl() const;
  int port() const { return port_; }

  // Routes match the method and the exact path (no query).
  void on(std::string method, std::string path, Handler handler);
  // Answers every `method` request whose path starts with `prefix` and has
  // no exact route; the longest prefix wins.
  void onPrefix(std::string method, std::string prefix, Handler handler);
  // Canned responses, used up in order before the route's handler.
  void enqueue(std::string method, std::string path, FakeHttpResponse response);

  std::vector<FakeHttpRequest> requests() const;
  std::size_t requestCount() const;

  // Closes the port and ends pending delays; idempotent.
  void stop();

 private:
  struct Route {
    std::deque<FakeHttpResponse> queued;
    Handler handler;
  };
  using RouteKey = std::pair<std::string, std::string>;

  void serve();
  FakeHttpResponse answer(const FakeHttpRequest& request);
  void waitOrStop(std::chrono::milliseconds delay);

  std::unique_ptr<TempDir> certificate_dir_;  // only with TLS
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<RouteKey, Route> routes_;
  std::map<RouteKey, Handler> prefix_routes_;
  std::vector<FakeHttpRequest> log_;
};

}  // namespace qv::test
