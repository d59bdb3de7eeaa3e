// Errors of key management that callers recognise by type; what() is the
// product's text form of each.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qv::crypto {

class PersonalAccessSetupIncomplete : public std::runtime_error {
 public:
  PersonalAccessSetupIncomplete()
      : std::runtime_error(
            "Personal Access setup is incomplete. Save and confirm an access method before protecting or syncing "
            "records.") {}
};

// A recovery wrap was to be opened without its Access Code or Password.
class RecoveryInputRequiredException : public std::runtime_error {
 public:
  explicit RecoveryInputRequiredException(std::string wrapType)
      : std::runtime_error("Recovery input is required for " + wrapType + " wrap"), wrap_type_(std::move(wrapType)) {}

  const std::string& wrapType() const { return wrap_type_; }

 private:
  std::string wrap_type_;
};

class LastPersonalAccessMethodException : public std::runtime_error {
 public:
  LastPersonalAccessMethodException()
      : std::runtime_error(
            "You can\u2019t remove your only access method. Add and verify another Access Code or Access Password "
            "first.") {}
};

// A backend lookup of the latest UMK key id or the active personal DEK gave
// an unexpected status.
class PersonalAuthorityLookupFailure : public std::runtime_error {
 public:
  explicit PersonalAuthorityLookupFailure(int statusCode, std::optional<std::string> resource = std::nullopt)
      : std::runtime_error(resource ? "Failed to fetch " + *resource + ": " + std::to_string(statusCode)
                                    : "PersonalAuthorityLookupFailure(" + std::to_string(statusCode) + ")"),
        status_code_(statusCode),
        resource_(std::move(resource)) {}

  int statusCode() const { return status_code_; }
  const std::optional<std::string>& resource() const { return resource_; }

 private:
  int status_code_;
  std::optional<std::string> resource_;
};

}  // namespace qv::crypto
