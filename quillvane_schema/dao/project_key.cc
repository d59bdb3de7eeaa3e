#include "quillvane_schema/dao/project_key.h"

#include <cstddef>
#include <cstdint>

#include "base/text/unicode_case.h"

namespace qv::schema {
namespace {

// The white space a title may hold: the ASCII controls and every Unicode
// space separator, so a non-breaking or ideographic space splits words too.
bool isWhiteSpace(std::uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at `at` and its length in bytes; a byte that
// starts no valid sequence stands for itself (never white space).
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFFFFFF, 1};
  std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next >> 6) != 0x2) return {0xFFFFFFFF, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

// Trimmed, with each inner run of white space as one blank.
std::string collapseWhiteSpace(std::string_view text) {
  std::string result;
  bool pendingBlank = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = codePointAt(text, at);
    if (isWhiteSpace(c)) {
      pendingBlank = !result.empty();
    } else {
      if (pendingBlank) result += ' ';
      pendingBlank = false;
      result.append(text.substr(at, length));
    }
    at += length;
  }
  return result;
}

}  // namespace

std::optional<std::string> extractProjectKey(std::string_view title) {
  const std::size_t at = title.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string key = collapseWhiteSpace(title.substr(0, at));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string canonicalizeProjectKey(std::string_view projectKey) { return toLowerUnicode(projectKey); }

}  // namespace qv::schema
