#include "quillvane/services/update/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <regex>

namespace qv::update {
namespace {

const std::regex& semanticVersionPattern() {
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$)");
  return pattern;
}

std::optional<std::uint64_t> number(const std::string& digits) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<std::string> identifiers(const std::string& part) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    out.push_back(part.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool isNumeric(const std::string& identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones.
std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
  const bool aNumeric = isNumeric(a);
  const bool bNumeric = isNumeric(b);
  if (aNumeric && bNumeric) {
    std::string_view x(a), y(b);
    while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
    while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  }
  if (aNumeric != bNumeric) return aNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compareIdentifier(a[i], b[i]); order != 0) return order;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  std::string owned(text);
  std::smatch match;
  if (!std::regex_match(owned, match, semanticVersionPattern())) return std::nullopt;
  auto major = number(match[1].str());
  auto minor = number(match[2].str());
  auto patch = number(match[3].str());
  if (!major || !minor || !patch) return std::nullopt;
  SemanticVersion version;
  version.major_ = *major;
  version.minor_ = *minor;
  version.patch_ = *patch;
  if (match[4].matched) version.pre_release_ = identifiers(match[4].str());
  if (match[5].matched) version.build_ = identifiers(match[5].str());
  version.text_ = std::move(owned);
  return version;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major_ <=> b.major_; order != 0) return order;
  if (auto order = a.minor_ <=> b.minor_; order != 0) return order;
  if (auto order = a.patch_ <=> b.patch_; order != 0) return order;
  const bool aPre = !a.pre_release_.empty();
  const bool bPre = !b.pre_release_.empty();
  if (aPre != bPre) return aPre ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto order = compareIdentifiers(a.pre_release_, b.pre_release_); order != 0) return order;
  const bool aBuild = !a.build_.empty();
  const bool bBuild = !b.build_.empty();
  if (aBuild != bBuild) return aBuild ? std::strong_ordering::greater : std::strong_ordering::less;
  return compareIdentifiers(a.build_, b.build_);
}

}  // namespace qv::update
