#include "quillvane/services/update/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace qv::update {
namespace {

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
  // A single forward scan: feed text is hostile, and a backtracking matcher
  // recursed once per character.
  if (text.empty() || text.size() > kMaxSemanticVersionLength) return std::nullopt;
  std::size_t at = 0;
  auto digits = [&]() -> std::optional<std::string> {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    return std::string(text.substr(start, at - start));
  };
  auto dot = [&] {
    if (at >= text.size() || text[at] != '.') return false;
    ++at;
    return true;
  };
  auto isPartChar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
  };
  auto part = [&](std::string& out) {
    const std::size_t start = ++at;  // past '-' or '+'
    // '-' is also a part character, so a pre-release runs up to '+' or the end.
    while (at < text.size() && isPartChar(text[at])) ++at;
    if (at == start) return false;
    out = std::string(text.substr(start, at - start));
    return true;
  };

  auto majorDigits = digits();
  if (!majorDigits || !dot()) return std::nullopt;
  auto minorDigits = digits();
  if (!minorDigits || !dot()) return std::nullopt;
  auto patchDigits = digits();
  if (!patchDigits) return std::nullopt;
  std::string pre;
  std::string build;
  if (at < text.size() && text[at] == '-' && !part(pre)) return std::nullopt;
  if (at < text.size() && text[at] == '+' && !part(build)) return std::nullopt;
  if (at != text.size()) return std::nullopt;

  auto major = number(*majorDigits);
  auto minor = number(*minorDigits);
  auto patch = number(*patchDigits);
  if (!major || !minor || !patch) return std::nullopt;
  SemanticVersion version;
  version.major_ = *major;
  version.minor_ = *minor;
  version.patch_ = *patch;
  if (!pre.empty()) version.pre_release_ = identifiers(pre);
  if (!build.empty()) version.build_ = identifiers(build);
  version.text_ = std::string(text);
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
