#include "quillvane/services/ai/ai_note_context_title.h"

#include <optional>

#include "base/text/utf8.h"
#include "tracking_contracts/white_space.h"

namespace qv::ai {

namespace {

struct CodePoint {
  char32_t value = 0xFFFD;
  std::size_t length = 1;
};

CodePoint codePointAt(std::string_view text, std::size_t at) {
  const std::size_t length = utf8SequenceLength(text, at);
  if (length == 0) return {0xFFFD, 1};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  if (length == 1) return {byte(0), 1};
  char32_t value = byte(0) & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(k) & 0x3F);
  return {value, length};
}

bool isSlash(char c) { return c == '/' || c == '\\'; }

bool isSegmentCodePoint(char32_t c) {
  switch (c) {
    case '/': case '\\': case '[': case ']': case '(': case ')': case '<': case '>': case '"':
    case U'\u201C': case U'\u201D':
      return false;
    default:
      return !tracking::isWhiteSpaceCodePoint(c);
  }
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the segment that starts at `at` (== at when there is none).
std::size_t segmentEnd(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const CodePoint c = codePointAt(text, at);
    if (!isSegmentCodePoint(c.value)) break;
    at += c.length;
  }
  return at;
}

// A segment, then one or more further ones each after a separator the path
// kind allows; the end of the run, or none when fewer than two segments.
std::optional<std::size_t> segmentsEnd(std::string_view text, std::size_t at, bool backslashes) {
  std::size_t end = segmentEnd(text, at);
  if (end == at) return std::nullopt;
  int further = 0;
  while (end < text.size() && (text[end] == '/' || (backslashes && text[end] == '\\'))) {
    const std::size_t next = segmentEnd(text, end + 1);
    if (next == end + 1) break;
    end = next;
    ++further;
  }
  if (further == 0) return std::nullopt;
  return end;
}

// The end of a path candidate starting at `at`, if one does.
std::optional<std::size_t> candidateEnd(std::string_view text, std::size_t at) {
  const std::size_t n = text.size();
  if (text[at] == '/') return segmentsEnd(text, at + 1, false);
  if (text[at] == '~' && at + 1 < n && text[at + 1] == '/') return segmentsEnd(text, at + 2, false);
  if (isAsciiLetter(text[at]) && at + 2 < n && text[at + 1] == ':' && isSlash(text[at + 2])) {
    return segmentsEnd(text, at + 3, true);
  }
  if (text[at] == '\\' && at + 1 < n && text[at + 1] == '\\') return segmentsEnd(text, at + 2, true);
  return std::nullopt;
}

bool partOfLongerToken(std::string_view text, std::size_t start) {
  if (start == 0) return false;
  const char before = text[start - 1];
  const bool glued = isAsciiLetter(before) || (before >= '0' && before <= '9') || before == '_' || isSlash(before) ||
                     before == ':' || before == '~';
  if (glued) return true;
  std::size_t token = 0;
  for (std::size_t at = 0; at < start;) {
    const CodePoint c = codePointAt(text, at);
    at += c.length;
    if (tracking::isWhiteSpaceCodePoint(c.value)) token = at;
  }
  return text.substr(token, start - token).find("://") != std::string_view::npos;
}

// The candidate's replacement, or none when it stays as written.
std::optional<std::string> shortened(std::string_view candidate) {
  std::size_t end = candidate.size();
  while (end > 0 && (candidate[end - 1] == ',' || candidate[end - 1] == '.' || candidate[end - 1] == ';')) --end;
  const std::string_view path = candidate.substr(0, end);
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty()) return std::nullopt;
  return std::string(last) + std::string(candidate.substr(end));
}

}  // namespace

std::string cleanAiNoteContextTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  std::size_t at = 0;
  while (at < title.size()) {
    const std::optional<std::size_t> end = candidateEnd(title, at);
    if (!end) {
      const std::size_t step = codePointAt(title, at).length;
      out.append(title.substr(at, step));
      at += step;
      continue;
    }
    const std::string_view candidate = title.substr(at, *end - at);
    const std::optional<std::string> replacement =
        partOfLongerToken(title, at) ? std::nullopt : shortened(candidate);
    out.append(replacement ? *replacement : std::string(candidate));
    at = *end;
  }
  return out;
}

}  // namespace qv::ai
