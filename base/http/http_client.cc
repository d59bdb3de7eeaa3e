#include "base/http/http_client.h"

#include <algorithm>
#include <stdexcept>

#include "base/http/curl_library.h"
#include "base/http/curl_worker.h"

namespace qv {
namespace {

using detail::CurlWorker;
using detail::HttpExchange;

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

void validate(const HttpRequest& request) {
  if (!isToken(request.method)) {
    throw std::invalid_argument("\"" + request.method + "\" is not an HTTP method.");
  }
  for (const auto& [name, value] : request.headers.entries()) {
    if (!isToken(name)) throw std::invalid_argument("\"" + name + "\" is not a header name.");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw std::invalid_argument("The value of header " + name + " contains a line break.");
    }
  }
}

// Hands the exchange to the worker on suspension and gives its outcome back.
class ExchangeAwaiter {
 public:
  ExchangeAwaiter(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                  CancellationToken cancellation)
      : worker_(std::move(worker)),
        exchange_(std::make_shared<HttpExchange>()),
        cancellation_(std::move(cancellation)) {
    exchange_->request = std::move(request);
    exchange_->id = worker_->nextId();
  }
  ExchangeAwaiter(ExchangeAwaiter&&) = default;
  ~ExchangeAwaiter() {
    registration_.reset();
    if (submitted_ && !exchange_->finished) {
      exchange_->abandoned = true;
      worker_->cancel(exchange_->id);
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    exchange_->waiter = handle;
    exchange_->scheduler = &Scheduler::current();
    exchange_->scheduler->expectPost();
    worker_->submit(exchange_);
    submitted_ = true;
    registration_ = cancellation_.onCancel(
        [worker = worker_, id = exchange_->id] { worker->cancel(id); });
  }
  HttpResponse await_resume() {
    registration_.reset();
    if (exchange_->error) std::rethrow_exception(exchange_->error);
    return std::move(*exchange_->response);
  }

 private:
  std::shared_ptr<CurlWorker> worker_;
  std::shared_ptr<HttpExchange> exchange_;
  CancellationToken cancellation_;
  CancellationRegistration registration_;
  bool submitted_ = false;
};

Task<HttpResponse> sendWith(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                            CancellationToken cancellation) {
  validate(request);
  if (cancellation.isCancelled()) {
    throw HttpCancelledError("The request to " + detail::describeUrl(request.url) +
                             " was cancelled.");
  }
  co_return co_await ExchangeAwaiter(std::move(worker), std::move(request),
                                     std::move(cancellation));
}

}  // namespace

HttpClient::HttpClient() : worker_(std::make_shared<CurlWorker>()) {}

HttpClient::HttpClient(TrustStore trust) : worker_(std::make_shared<CurlWorker>(std::move(trust))) {}

HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::send(HttpRequest request, CancellationToken cancellation) {
  return sendWith(worker_, std::move(request), std::move(cancellation));
}

void HttpClient::deferLibraryLoad(std::chrono::milliseconds limit) {
  detail::holdCurlLoadUntil(std::chrono::steady_clock::now() + limit);
}

void HttpClient::allowLibraryLoad() { detail::holdCurlLoadUntil(std::nullopt); }

}  // namespace qv
