// The failures of backend calls. Every text form here is safe to log and to
// show: none carries a token, a password or a response body (the raw body
// travels only in ApiException::body, for callers that parse it).
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv {

// An answer with an error status and a JSON body. Its text is
// "ApiException: <status>" and " (<machine code>)" when there is one; the
// server's "detail" or "message" is not kept.
class ApiException : public std::runtime_error {
 public:
  ApiException(int statusCode, std::optional<std::string> machineCode = std::nullopt,
               std::optional<std::string> body = std::nullopt, std::map<std::string, std::string> fieldErrors = {});

  int statusCode() const { return status_code_; }
  const std::optional<std::string>& machineCode() const { return machine_code_; }
  // Absent when the client made the exception itself.
  const std::optional<std::string>& body() const { return body_; }
  // Per-field messages of a 400 answer; empty otherwise.
  const std::map<std::string, std::string>& fieldErrors() const { return field_errors_; }

 private:
  int status_code_;
  std::optional<std::string> machine_code_;
  std::optional<std::string> body_;
  std::map<std::string, std::string> field_errors_;
};

// A plain failure of the client: a missing token ("User not authenticated"),
// an unusable answer, or another failure wrapped with an endpoint's context
// ("Login failed: <cause>"), whose cause stays reachable.
class ApiFailure : public std::runtime_error {
 public:
  explicit ApiFailure(const std::string& message, std::exception_ptr cause = nullptr,
                      std::optional<int> responseStatus = std::nullopt)
      : std::runtime_error(message), cause_(std::move(cause)), response_status_(responseStatus) {}
  const std::exception_ptr& cause() const { return cause_; }
  // The status of the answer the failure is about, when one came (an error
  // page that is not JSON still tells its status).
  const std::optional<int>& responseStatus() const { return response_status_; }

 private:
  std::exception_ptr cause_;
  std::optional<int> response_status_;
};

// The answer could not be read: a body that is not JSON, or not the JSON
// object expected. The text never quotes the body.
class ApiDecodingFailure : public ApiFailure {
 public:
  using ApiFailure::ApiFailure;
};

// The backend could not be reached in time: a refused or broken connection,
// one of the time-outs below, or an answer longer than its base's limit,
// cut off while it arrived. Its text names the URL without its query and
// contains "network" and "connection" or "timeout".
class ApiTransportError : public std::runtime_error {
 public:
  enum class Kind { connection, timeout, tooLarge };
  ApiTransportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A request the client refuses to send: credentials would leave over plain
// http to a host other than loopback, or the path would leave its base.
class InsecureBackendUrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the failure is one a request's transport reports (ApiTransportError).
bool isTransportFailure(const std::exception_ptr& error);

// The text of a failure for log lines and state texts: what() of our own
// failures and the HTTP client's, else the type's name only, because a
// foreign library's message may quote the input it choked on.
std::string describeFailure(const std::exception_ptr& error);

}  // namespace qv
