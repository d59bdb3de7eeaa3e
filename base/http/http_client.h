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
#pragma once

#include <memory>

#include "base/async/task.h"
#include "base/http/cancellation.h"
#include "base/http/http_errors.h"
#include "base/http/http_message.h"

namespace qv {

namespace detail {
class CurlWorker;
}

class HttpClient {
 public:
  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  Task<HttpResponse> send(HttpRequest request, CancellationToken cancellation = {});

 private:
  std::shared_ptr<detail::CurlWorker> worker_;
};

}  // namespace qv
