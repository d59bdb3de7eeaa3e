// The records a Multica server gives, trimmed of surrounding white space,
// and the client's own failure.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::multica {

struct MulticaWorkspace {
  std::string id;
  std::string slug;
  std::string name;
  bool operator==(const MulticaWorkspace&) const = default;
};

struct MulticaUser {
  std::string id;
  bool operator==(const MulticaUser&) const = default;
};

struct MulticaIssueStatus {
  std::string key;
  std::string name;
  std::string category;
  bool operator==(const MulticaIssueStatus&) const = default;
};

struct MulticaIssue {
  std::string identifier;
  std::string title;
  bool operator==(const MulticaIssue&) const = default;
};

// One page of issues: how many elements the answer's array held (valid or
// not), whether more follow, and the valid ones.
struct MulticaIssuePage {
  std::size_t consumed = 0;
  bool hasMore = false;
  std::vector<MulticaIssue> issues;
};

// A failure of the client itself; `statusCode` only for an answer outside
// 200 to 299. Prints as "MulticaClientException: <message>".
class MulticaClientException : public std::runtime_error {
 public:
  explicit MulticaClientException(std::string message, std::optional<int> statusCode = std::nullopt)
      : std::runtime_error("MulticaClientException: " + message), message_(std::move(message)), status_code_(statusCode) {}

  const std::string& message() const { return message_; }
  std::optional<int> statusCode() const { return status_code_; }

 private:
  std::string message_;
  std::optional<int> status_code_;
};

// Surrounding white space removed, Unicode spaces included.
std::string trimText(const std::string& text);

}  // namespace qv::multica
