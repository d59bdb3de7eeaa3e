#include "testing/fakes/fake_http_server.h"

#include <httplib.h>

#include <stdexcept>

#include "testing/fakes/self_signed_certificate.h"

namespace qv::test {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

FakeHttpRequest recordOf(const httplib::Request& request) {
  FakeHttpRequest record;
  record.method = request.method;
  record.path = request.path;
  std::size_t question = request.target.find('?');
  if (question != std::string::npos) record.query = request.target.substr(question + 1);
  record.params.insert(request.params.begin(), request.params.end());
  for (const auto& [name, value] : request.headers) record.headers.emplace_back(name, value);
  record.body = request.body;
  return record;
}

constexpr std::chrono::hours kForever{24};

std::unique_ptr<httplib::Server> makeServer(FakeHttpServer::Transport transport,
                                            std::unique_ptr<TempDir>& certificate_dir) {
  if (transport == FakeHttpServer::Transport::kPlain) return std::make_unique<httplib::Server>();
  certificate_dir = std::make_unique<TempDir>();
  CertificateFiles files = writeSelfSignedCertificate(certificate_dir->path());
  return std::make_unique<httplib::SSLServer>(files.certificate.c_str(), files.privateKey.c_str());
}

}  // namespace

std::optional<std::string> FakeHttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

FakeHttpResponse FakeHttpResponse::text(int status, std::string body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::move(body);
  return response;
}

FakeHttpResponse FakeHttpResponse::json(int status, const nlohmann::json& body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "application/json"}};
  response.body = body.dump();
  return response;
}

FakeHttpResponse FakeHttpResponse::redirect(int status, std::string location) {
  FakeHttpResponse response;
  response.status = status;
  response.headers = {{"Location", std::move(location)}};
  return response;
}

FakeHttpResponse FakeHttpResponse::never() {
  FakeHttpResponse response = text(503, "stopped");
  response.delay = kForever;
  return response;
}


FakeHttpServer::FakeHttpServer(Transport transport)
    : server_(makeServer(transport, certificate_dir_)),
      scheme_(transport == Transport::kPlain ? "http" : "https") {
  serve();
}

FakeHttpServer::FakeHttpServer(const std::filesystem::path& certificate, const std::filesystem::path& privateKey)
    : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), privateKey.c_str())), scheme_("https") {
  if (!server_->is_valid()) throw std::runtime_error("The fake HTTPS server could not load " + certificate.string());
  serve();
}

void FakeHttpServer::serve() {
  auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    FakeHttpResponse answer = this->answer(recordOf(request));
    if (answer.delay) waitOrStop(*answer.delay);
    response.status = answer.status;
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : answer.headers) {
      if (sameName(name, "Content-Type")) {
        content_type = value;
      } else {
        response.set_header(name, value);
      }
    }
    response.set_content(answer.body, content_type);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  // One request per connection: an idle kept-alive connection would hold up
  // stop() for the whole keep-alive time-out.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("The fake HTTP server could not bind to 127.0.0.1.");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that already runs its accept loop.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("The fake HTTP server did not start.");
    }
    std::this_thread::yield();
  }
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::baseUrl() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].handler = std::move(handler);
}

void FakeHttpServer::onPrefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_routes_[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void FakeHttpServer::enqueue(std::string method, std::string path, FakeHttpResponse response) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}].queued.push_back(std::move(response));
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

FakeHttpResponse FakeHttpServer::answer(const FakeHttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    std::string method = request.method == "HEAD" ? "GET" : request.method;
    auto found = routes_.find({method, request.path});
    if (found == routes_.end()) {
      Handler* longest = nullptr;
      std::size_t length = 0;
      for (auto& [key, prefixed] : prefix_routes_) {
        if (key.first == method && request.path.rfind(key.second, 0) == 0 && key.second.size() >= length) {
          longest = &prefixed;
          length = key.second.size();
        }
      }
      if (longest == nullptr) return FakeHttpResponse::text(404, "No route for " + request.method + " " + request.path);
      handler = *longest;
    }
    if (handler) {
      // A prefix route: answered below, outside the lock.
    } else if (!found->second.queued.empty()) {
      FakeHttpResponse response = std::move(found->second.queued.front());
      found->second.queued.pop_front();
      return response;
    } else {
      handler = found->second.handler;
    }
  }
  if (!handler) {
    return FakeHttpResponse::text(404, "No more responses for " + request.method + " " + request.path);
  }
  // Outside the lock, so a handler may use the server (or cancel a client).
  return handler(request);
}

void FakeHttpServer::waitOrStop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::test
