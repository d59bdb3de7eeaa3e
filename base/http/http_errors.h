// Failed HTTP exchanges. Messages name the URL without its query, so they can
// be logged without leaking parameters.
#pragma once

#include <stdexcept>

namespace qv {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server could not be reached or the exchange broke off (refused
// connection, unknown host, TLS failure, reset, too many redirects, a URL that
// cannot be used).
class HttpNetworkError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The request's time-out passed first.
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The answer's body grew past the request's maxBodyBytes.
class HttpResponseTooLargeError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The request's cancellation token was cancelled first.
class HttpCancelledError : public HttpError {
 public:
  using HttpError::HttpError;
};

}  // namespace qv
