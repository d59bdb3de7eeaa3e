// One HTTP exchange as plain values: what to send and what came back. Any
// status, 4xx and 5xx included, is a response; only a failed exchange throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http_headers.h"
#include "base/time/instant.h"

namespace qv {

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method, std::string url)
      : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HttpHeaders headers;
  std::string body;
  // For the whole exchange, connecting and redirects included; none (or
  // Duration::max()): no limit.
  std::optional<Duration> timeout;
  // For setting up the connection alone (also inside `timeout`); none: curl's own.
  std::optional<Duration> connectTimeout;
  // Until the status and headers have come, counted from the send; and for
  // the whole body, counted from the head's arrival. Both run on the loop's
  // scheduler (virtual time in tests) and end in HttpTimeoutError.
  std::optional<Duration> headTimeout;
  std::optional<Duration> bodyTimeout;
  // Off: a 3xx comes back as it is. On: up to maxRedirects are followed, but a
  // redirect to another origin (scheme, host or port differ) only with
  // allowRedirectToOtherHost, and then without the Authorization,
  // Proxy-Authorization and Cookie headers and those named in
  // credentialHeaders; one from https to http never. A redirect not followed
  // comes back.
  bool followRedirects = false;
  bool allowRedirectToOtherHost = false;
  int maxRedirects = 5;
  // Further headers that carry a credential (an API key, a session id).
  std::vector<std::string> credentialHeaders;
  // The longest body accepted (decoded); receiving stops past it with
  // HttpResponseTooLargeError, at once when the answer announces a longer
  // plain body. None: no limit.
  std::optional<std::size_t> maxBodyBytes;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::string url;  // the URL that gave this response
};

}  // namespace qv
