// A semantic version ("1.2.3", "1.2.3-beta.1", "1.2.3+build.7") and its order:
// major, minor, patch; then a pre-release ranks below the same numbers without
// one (identifiers compared one by one); then a build part ranks above the
// same version without one. Only text of that exact shape parses.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

// Longer version texts are refused outright.
inline constexpr std::size_t kMaxSemanticVersionLength = 256;

class SemanticVersion {
 public:
  // None for text that is not a semantic version or is longer than
  // kMaxSemanticVersionLength.
  static std::optional<SemanticVersion> parse(std::string_view text);
  static bool isValid(std::string_view text) { return parse(text).has_value(); }

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  const std::string& text() const { return text_; }

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  SemanticVersion() = default;

  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_release_;
  std::vector<std::string> build_;
  std::string text_;
};

}  // namespace qv::update
