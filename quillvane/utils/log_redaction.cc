// What of a message may reach the log. The first rule that applies decides:
// a JSON object or array is replaced whole; a payload after some text keeps
// only the text (itself redacted by the rules below); HTML is replaced whole;
// in anything else, error details, bearer tokens, JWT-shaped tokens, URL
// query values and the values after secret markers are replaced.
#include <glib.h>

#include <array>
#include <string>
#include <string_view>

#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/text_pattern.h"

namespace qv {

namespace {

constexpr char kStructuredRedacted[] = "[structured log payload redacted]";
constexpr char kHtmlRedacted[] = "[HTML log payload redacted]";
// When the pattern engine gives up, nothing of the message is trusted.
constexpr char kUnreadableRedacted[] = "[log message redacted]";

// \b over ASCII word characters; the engine's own \b also counts letters
// outside ASCII as word characters.
constexpr char kAsciiWordBoundary[] = "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";

struct Replacement {
  TextPattern pattern;
  const char* replacement;
};

const TextPattern& structuredObject() {
  static const TextPattern pattern(R"(^\s*\{)");
  return pattern;
}

const TextPattern& structuredArray() {
  static const TextPattern pattern(R"(^\s*\[(?:\{|"|[0-9]|true|false|null|\]))");
  return pattern;
}

const TextPattern& htmlTag() {
  static const TextPattern pattern(R"(<\/?[a-z][^>]*>)", TextPattern::Case::ignored);
  return pattern;
}

// Applied in this order, each to the result of the one before.
const std::array<Replacement, 5>& plainTextReplacements() {
  static const std::array<Replacement, 5> replacements{{
      {TextPattern(R"((?:Exception|Error|FormatException|ApiException)\s*(?:\([^)]*\)|:).*)",
                   TextPattern::Case::ignored),
       "[error details redacted]"},
      {TextPattern(R"(Bearer\s+[^\s,;]+)", TextPattern::Case::ignored), "Bearer [redacted]"},
      {TextPattern(std::string(kAsciiWordBoundary) + R"(eyJ[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+\.[a-zA-Z0-9_-]+)" +
                   kAsciiWordBoundary),
       "[redacted token]"},
      {TextPattern(R"(([?&][^=\s&#]+)=([^&#\s]+))"), "\\g<1>=[redacted]"},
      // Besides the product's own markers: API keys and Access Codes, which
      // this system also holds.
      {TextPattern(R"(((?:access|refresh|token|password|secret|ciphertext|envelope|salt|private[_ -]?key|)"
                   R"(recovery(?:[_ -]?(?:code|secret|password))?|api[-_ ]?key|access[-_ ]?code))"
                   R"(\s*(?:=|:|is)\s*)([^,;\s]+))",
                   TextPattern::Case::ignored),
       "\\g<1>[redacted]"},
  }};
  return replacements;
}

bool isWhiteSpace(gunichar c) { return g_unichar_isspace(c) || c == 0xFEFF; }

std::string withoutTrailingWhiteSpace(const std::string& text) {
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  while (end > begin) {
    const char* previous = g_utf8_find_prev_char(begin, end);
    if (previous == nullptr || !isWhiteSpace(g_utf8_get_char(previous))) break;
    end = previous;
  }
  return std::string(begin, end);
}

// Rules 4 and 5: a text that holds no structured payload.
std::string redactPlainText(const std::string& text) {
  if (htmlTag().matches(text)) return kHtmlRedacted;
  std::string result = text;
  for (const Replacement& step : plainTextReplacements()) result = step.pattern.replaceAll(result, step.replacement);
  return result;
}

std::string redact(const std::string& text) {
  if (structuredObject().matches(text) || structuredArray().matches(text)) return kStructuredRedacted;
  const std::size_t brace = text.find('{');
  if (brace != std::string::npos) {
    const std::string before = withoutTrailingWhiteSpace(text.substr(0, brace));
    // The text before a payload is redacted too: "password=..." in front of a
    // JSON body must not reach the log.
    return redactPlainText(before) + " " + kStructuredRedacted;
  }
  return redactPlainText(text);
}

}  // namespace

std::string AppLogger::safeMessage(std::string_view message) {
  try {
    return redact(validUtf8(message));
  } catch (const TextPatternError&) {
    return kUnreadableRedacted;
  }
}

}  // namespace qv
