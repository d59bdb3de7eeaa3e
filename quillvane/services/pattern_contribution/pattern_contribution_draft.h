// A pattern contribution ready to send: the document with its keys in the
// order they were added. requestBytes is the one encoding that is shown,
// measured against the size limit and posted.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qv::autotracking {

class PatternContributionDraft {
 public:
  explicit PatternContributionDraft(nlohmann::ordered_json document) : document_(std::move(document)) {}

  const nlohmann::ordered_json& document() const { return document_; }
  // Compact UTF-8 JSON, keys in insertion order.
  std::string requestBytes() const { return document_.dump(); }

 private:
  nlohmann::ordered_json document_;
};

// Submission and receipt ids: exactly 32 lower-case hexadecimal digits.
inline bool isPatternContributionIdentity(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qv::autotracking
