#include "base/http/http_client.h"

#include <algorithm>
#include <stdexcept>

#include "base/async/scheduler.h"
#include "base/async/timer_handle.h"
#include "base/http/curl_library.h"
#include "base/http/curl_worker.h"
#include "base/http/http_stream_channel.h"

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

// Waits on the loop until the channel has what `ready` asks for.
class ChannelAwaiter {
 public:
  ChannelAwaiter(std::shared_ptr<detail::HttpStreamChannel> channel, bool (detail::HttpStreamChannel::*ready)())
      : channel_(std::move(channel)), ready_(ready) {}
  ChannelAwaiter(const ChannelAwaiter&) = delete;
  ChannelAwaiter& operator=(const ChannelAwaiter&) = delete;
  ~ChannelAwaiter() {
    if (suspended_) channel_->forgetWaiter();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    suspended_ = channel_->suspendUnless(ready_, Scheduler::current(), handle);
    return suspended_;
  }
  void await_resume() { suspended_ = false; }

 private:
  std::shared_ptr<detail::HttpStreamChannel> channel_;
  bool (detail::HttpStreamChannel::*ready_)();
  bool suspended_ = false;
};

Task<HttpResponse> collectStreamed(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                                   CancellationToken cancellation);
Task<HttpStreamedResponse> openWith(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                                    CancellationToken cancellation);

Task<HttpResponse> sendWith(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                            CancellationToken cancellation) {
  if ((request.headTimeout || request.bodyTimeout) && !request.followRedirects) {
    co_return co_await collectStreamed(std::move(worker), std::move(request), std::move(cancellation));
  }
  if (request.headTimeout || request.bodyTimeout) {
    throw std::invalid_argument("Head and body limits do not apply to a request that follows redirects.");
  }
  validate(request);
  if (cancellation.isCancelled()) {
    throw HttpCancelledError("The request to " + detail::describeUrl(request.url) +
                             " was cancelled.");
  }
  co_return co_await ExchangeAwaiter(std::move(worker), std::move(request),
                                     std::move(cancellation));
}

std::string timedOutMessage(const std::string& url, const char* part, Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return "The " + std::string(part) + " of the answer from " + detail::describeUrl(url) + " did not arrive within " +
         std::to_string(ms) + " ms.";
}

}  // namespace

struct HttpStreamedResponse::State {
  std::shared_ptr<CurlWorker> worker;
  std::shared_ptr<HttpExchange> exchange;
  std::shared_ptr<detail::HttpStreamChannel> channel;
  CancellationRegistration registration;
  TimerHandle limit;
  std::optional<std::string> timedOut;  // the time-out's message once it fired
  detail::HttpStreamChannel::Head head;
  bool ended = false;

  void arm(Duration delay, const char* part) {
    std::weak_ptr<detail::CurlWorker> weak_worker = worker;
    const std::uint64_t id = exchange->id;
    std::string message = timedOutMessage(exchange->request.url, part, delay);
    limit = Scheduler::current().schedule(delay, [this, weak_worker, id, message] {
      timedOut = message;
      if (auto alive = weak_worker.lock()) alive->cancel(id);
    });
  }
  void abort() {
    limit.cancel();
    registration.reset();
    if (!ended) {
      ended = true;
      worker->cancel(exchange->id);
    }
  }
  // The channel's failure, told apart from an abort by the time limit.
  [[noreturn]] void rethrowFailure(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const HttpCancelledError&) {
      if (timedOut) throw HttpTimeoutError(*timedOut);
      throw;
    }
  }
};

HttpStreamedResponse::HttpStreamedResponse(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpStreamedResponse& HttpStreamedResponse::operator=(HttpStreamedResponse&& other) noexcept {
  if (this != &other) {
    if (state_) state_->abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpStreamedResponse::~HttpStreamedResponse() {
  if (state_) state_->abort();
}

int HttpStreamedResponse::status() const { return state_->head.status; }
const HttpHeaders& HttpStreamedResponse::headers() const { return state_->head.headers; }
const std::string& HttpStreamedResponse::url() const { return state_->head.url; }

void HttpStreamedResponse::cancel() {
  if (state_ && !state_->ended) {
    state_->limit.cancel();
    state_->worker->cancel(state_->exchange->id);
  }
}

Task<std::optional<std::string>> HttpStreamedResponse::read() {
  std::shared_ptr<State> state = state_;
  if (!state) throw std::logic_error("The streamed response was moved away.");
  if (state->ended && state->channel->ended()) co_return std::nullopt;
  ChannelAwaiter arrival(state->channel, &detail::HttpStreamChannel::chunkOrEndReady);
  co_await arrival;
  bool resume = false;
  std::optional<std::string> chunk;
  try {
    chunk = state->channel->takeChunk(resume);
  } catch (...) {
    state->limit.cancel();
    state->registration.reset();
    state->ended = true;
    state->rethrowFailure(std::current_exception());
  }
  if (resume) state->worker->resume(state->exchange->id);
  if (!chunk) {
    state->limit.cancel();
    state->registration.reset();
    state->ended = true;
  }
  co_return chunk;
}

namespace {

Task<HttpStreamedResponse> openWith(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                                    CancellationToken cancellation) {
  validate(request);
  if (request.followRedirects) throw std::invalid_argument("A streamed request does not follow redirects.");
  if (cancellation.isCancelled()) {
    throw HttpCancelledError("The request to " + detail::describeUrl(request.url) + " was cancelled.");
  }
  auto state = std::make_shared<HttpStreamedResponse::State>();
  state->worker = worker;
  state->exchange = std::make_shared<HttpExchange>();
  state->exchange->request = std::move(request);
  state->exchange->id = worker->nextId();
  state->exchange->scheduler = &Scheduler::current();
  state->channel = std::make_shared<detail::HttpStreamChannel>();
  state->exchange->stream = state->channel;
  // Owns the transfer from here: leaving by any way aborts it.
  HttpStreamedResponse response(state);
  worker->submit(state->exchange);
  const std::uint64_t id = state->exchange->id;
  state->registration = cancellation.onCancel([worker, id] { worker->cancel(id); });
  if (const auto head_limit = state->exchange->request.headTimeout) state->arm(*head_limit, "head");

  ChannelAwaiter arrival(state->channel, &detail::HttpStreamChannel::headReady);
  co_await arrival;
  state->limit.cancel();
  std::optional<detail::HttpStreamChannel::Head> head;
  try {
    head = state->channel->takeHead();
  } catch (...) {
    state->registration.reset();
    state->ended = true;
    state->rethrowFailure(std::current_exception());
  }
  if (!head) {
    state->ended = true;
    throw HttpNetworkError("The answer from " + detail::describeUrl(state->exchange->request.url) +
                           " ended before its head.");
  }
  state->head = std::move(*head);
  if (const auto body_limit = state->exchange->request.bodyTimeout) state->arm(*body_limit, "body");
  co_return response;
}

Task<HttpResponse> collectStreamed(std::shared_ptr<CurlWorker> worker, HttpRequest request,
                                   CancellationToken cancellation) {
  HttpStreamedResponse streamed = co_await openWith(std::move(worker), std::move(request), std::move(cancellation));
  HttpResponse response;
  response.status = streamed.status();
  response.headers = streamed.headers();
  response.url = streamed.url();
  for (;;) {
    std::optional<std::string> chunk = co_await streamed.read();
    if (!chunk) break;
    response.body += *chunk;
  }
  co_return response;
}

}  // namespace

HttpClient::HttpClient() : worker_(std::make_shared<CurlWorker>()) {}

HttpClient::HttpClient(TrustStore trust) : worker_(std::make_shared<CurlWorker>(std::move(trust))) {}

HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::send(HttpRequest request, CancellationToken cancellation) {
  return sendWith(worker_, std::move(request), std::move(cancellation));
}

Task<HttpStreamedResponse> HttpClient::open(HttpRequest request, CancellationToken cancellation) {
  return openWith(worker_, std::move(request), std::move(cancellation));
}

void HttpClient::deferLibraryLoad(std::chrono::milliseconds limit) {
  detail::holdCurlLoadUntil(std::chrono::steady_clock::now() + limit);
}

void HttpClient::allowLibraryLoad() { detail::holdCurlLoadUntil(std::nullopt); }

}  // namespace qv
