#include "tracking_pipeline/projection/projection_text.h"

#include <algorithm>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking::projection {

std::vector<std::string> sortedTexts(const TextSet& set) {
  std::vector<std::string> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), Utf16Less());
  return sorted;
}

std::optional<std::string> trimmedPresent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string lowerCaseOf(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return toLowerUnicode(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<std::size_t> fileExtensionDot(std::string_view text) {
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view extension = text.substr(dot + 1);
  if (extension.empty() || extension.size() > 8) return std::nullopt;
  bool alphanumeric = std::all_of(extension.begin(), extension.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alphanumeric) return std::nullopt;
  return dot;
}

Json jsonTextOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace qv::tracking::projection
