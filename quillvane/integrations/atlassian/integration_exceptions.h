// The failures of Jira calls: IntegrationAuthException for every sign-in and
// token failure, IntegrationStateException for a resource in an unexpected
// state (a 404 of Jira), JiraConfigurationException for a project refresh.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qv::jira {

class IntegrationAuthException : public std::runtime_error {
 public:
  explicit IntegrationAuthException(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

enum class IntegrationStateExceptionStatus { doesNotExist };

class IntegrationStateException : public std::runtime_error {
 public:
  IntegrationStateException(const std::string& message, IntegrationStateExceptionStatus status)
      : std::runtime_error(message), status_(status) {}
  IntegrationStateExceptionStatus status() const { return status_; }

 private:
  IntegrationStateExceptionStatus status_;
};

// A failed fetch of a site's projects or issue types, as the site settings
// show it; `statusCode` is the HTTP status of the failed Jira call, when known.
class JiraConfigurationException : public std::runtime_error {
 public:
  explicit JiraConfigurationException(const std::string& message, std::optional<int> statusCode = std::nullopt)
      : std::runtime_error(message), status_code_(statusCode) {}
  std::string message() const { return what(); }
  std::optional<int> statusCode() const { return status_code_; }

 private:
  std::optional<int> status_code_;
};

// A use of the Jira session, a client or an authenticator after it was
// detached ("Jira session detached" and its kin).
class JiraStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace qv::jira
