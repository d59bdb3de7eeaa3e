// The one HTTP client: requests run on a worker thread of their own, the
// awaiting task resumes on the loop. TLS is always verified, only http and
// https are spoken, no proxy is taken from the environment, and redirects
// are followed only when the request asks (see HttpRequest).
//
// send() throws HttpNetworkError, HttpTimeoutError or HttpCancelledError
// (when `cancellation` fires first), and std::invalid_argument for a method,
// header name or value that could smuggle extra lines into the request.
// Destroying the waiting task aborts the transfer. Sends may outlive the
// client that started them.
//
// open() gives the answer as soon as its head has come and leaves the body
// to the caller, chunk by chunk as it arrives (server-sent events, bounded
// bodies read to a cap of the caller's own). It fails as send() does; a
// streamed request never follows redirects (std::invalid_argument when it
// asks to). Cancelling, or dropping the streamed response, aborts the
// transfer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/http/cancellation.h"
#include "base/http/http_errors.h"
#include "base/http/http_message.h"
#include "base/http/trust_store.h"

namespace qv {

namespace detail {
class CurlWorker;
}

// The answer of HttpClient::open: its head, and its body still on its way.
// Move-only; destroying it before the end aborts the transfer.
class HttpStreamedResponse {
 public:
  struct State;

  explicit HttpStreamedResponse(std::shared_ptr<State> state);
  HttpStreamedResponse(HttpStreamedResponse&& other) noexcept = default;
  HttpStreamedResponse& operator=(HttpStreamedResponse&& other) noexcept;
  ~HttpStreamedResponse();

  int status() const;
  const HttpHeaders& headers() const;
  const std::string& url() const;  // the URL that gave this response

  // The next chunk of the body (never empty), none once it has ended. Throws
  // what send() throws: HttpTimeoutError once the body limit has passed,
  // HttpResponseTooLargeError past maxBodyBytes, HttpNetworkError when the
  // exchange breaks off, HttpCancelledError after cancel().
  Task<std::optional<std::string>> read();
  // Aborts the transfer; idempotent.
  void cancel();

 private:
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  HttpClient();
  // Peers verified against `trust` alone instead of the system's authorities
  // (a private authority, as a loopback test server's).
  explicit HttpClient(TrustStore trust);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  Task<HttpResponse> send(HttpRequest request, CancellationToken cancellation = {});
  Task<HttpStreamedResponse> open(HttpRequest request, CancellationToken cancellation = {});

  // libcurl is loaded when the process's first request is sent. A start-up
  // can hold that load back until its first frame is drawn, so the load (tens
  // of milliseconds, under the dynamic loader's lock) does not delay the
  // frame: requests sent meanwhile wait, from deferLibraryLoad until
  // allowLibraryLoad or until `limit` has passed, whichever comes first.
  static void deferLibraryLoad(std::chrono::milliseconds limit);
  static void allowLibraryLoad();

 private:
  std::shared_ptr<detail::CurlWorker> worker_;
};

}  // namespace qv
