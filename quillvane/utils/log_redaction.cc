// What of a message may reach the log. The first rule that applies decides:
// a JSON object or array is replaced whole; a payload after some text keeps
// only the text (itself redacted by the rules below); HTML is replaced whole;
// in anything else, PEM blocks, error details (a platform error's code and
// reason excepted), authorization values, bearer and JWT-shaped tokens, URL
// credentials and query values, cookies, the values after secret markers and
// provider keys are replaced.
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/callback_guard.h"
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
  std::unique_ptr<TextPattern> pattern;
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

// A platform error keeps its code and reason: our plugins word them, and "No
// handler for setIcon on channel quillvane/tray." tells the user what to fix.
// A secret inside one (a token, a marked value, a query value, key material)
// is still replaced by the rules after this one.
constexpr char kPlainPlatformError[] =
    R"((?!(?<=Platform)Exception\([A-Za-z][A-Za-z0-9_ ]{0,63}, [^()\r\n]{1,400}\)))";

constexpr char kSecretMarkers[] =
    R"((?:access|refresh|token|password|passwd|pwd|passphrase|secret[_ -]?access[_ -]?key|secret(?:[_ -]?key)?|)"
    R"(ciphertext|envelope|salt|)"
    R"(private[_ -]?key|dek|recovery(?:[_ -]?(?:code|secret|password|key))?|api[-_ ]?key|access[-_ ]?code))";

std::vector<Replacement> makePlainTextReplacements() {
  const std::string boundary = kAsciiWordBoundary;
  std::vector<Replacement> steps;
  auto add = [&steps](const std::string& pattern, TextPattern::Case letterCase, const char* replacement) {
    steps.push_back({std::make_unique<TextPattern>(pattern, letterCase), replacement});
  };
  const auto sensitive = TextPattern::Case::sensitive;
  const auto ignored = TextPattern::Case::ignored;
  // A PEM block spans lines, so it goes before any rule that stops at a line end.
  add(R"(-----BEGIN [A-Z0-9 ]+-----(?:.|\R)*?(?:-----END [A-Z0-9 ]+-----|\z))", sensitive, "[PEM block redacted]");
  add(std::string(kPlainPlatformError) +
          R"((?:Exception|Error|FormatException|ApiException)\s*(?:\([^)]*\)|:).*)",
      ignored, "[error details redacted]");
  // A JSON parser's message quotes the input it stopped at.
  add(R"((last read: ).*)", sensitive, "\\g<1>[redacted]");
  add(R"((Authorization\s*[:=]\s*(?:(?:Basic|Bearer|Token|Digest|Negotiate)\s+)?)[^\s,;]+)", ignored,
      "\\g<1>[redacted]");
  add(R"(Bearer(?:\s*[:=]\s*|\s+)[^\s,;]+)", ignored, "Bearer [redacted]");
  // JWT-shaped: a JSON object's base64url starts "eyJ", or "eyA"/"ew" when
  // white space follows its brace; an unsigned token has no third part.
  add(boundary + R"(e[wy][A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*(?![A-Za-z0-9_-]))", sensitive,
      "[redacted token]");
  add(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@?#]+@)", sensitive, "\\g<1>[redacted]@");
  // Every cookie of the header, up to the line end.
  add(R"(((?:Set-)?Cookie\s*:\s*)\S.*)", ignored, "\\g<1>[redacted]");
  add(R"(([?&][^=\s&#]+)=([^&#\s]+))", sensitive, "\\g<1>=[redacted]");
  // Besides the product's own markers: API keys, Access Codes, data keys and
  // passphrases, which this system also holds. A quoted value is one value.
  add(std::string("(") + kSecretMarkers + R"(["']?\s*[=:]\s*)("[^"\r\n]*"|'[^'\r\n]*'|[^,;\s]+))", ignored,
      "\\g<1>[redacted]");
  // "<marker> is <value>", unless the value is a plain lower-case word: "the
  // token is already used" and "access is denied" stay.
  add(std::string("(") + kSecretMarkers +
          R"(["']?[\t ]+is[\t ]+)(?-i:(?![a-z]+(?![^,;\s])))("[^"\r\n]*"|'[^'\r\n]*'|[^,;\s]+))",
      ignored, "\\g<1>[redacted]");
  // A marker and its value with only blanks between them. A joined name
  // (access_token, apiKey) is followed by its value unless that is a plain
  // lower-case word ("access_code missing"); a plain word (token, password)
  // only by a value of eight characters or more with a digit, so "token
  // expired" and "access denied" stay.
  add(std::string(R"(((?<![A-Za-z0-9])(?:(?:access|refresh|id|auth|session)[_-]?token|api[_-]?key|)") +
          R"(client[_-]?secret|secret[_-]?key|private[_-]?key|access[_-]?code|recovery[_-]?(?:code|secret|password|key)))" +
          R"((?![A-Za-z0-9])[\t ]+)(?-i:(?![a-z]+(?![^,;\s])))[^,;\s]+)",
      ignored, "\\g<1>[redacted]");
  // A record id after a marker word ("DEK 5f0c9e2a-...") is no secret.
  add(std::string(R"(((?<![A-Za-z0-9]))") + kSecretMarkers +
          R"((?![A-Za-z0-9])[\t ]+)(?![0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-)(?=[^,;\s]*[0-9])[^,;\s]{8,})",
      ignored, "\\g<1>[redacted]");
  // Provider keys carry no marker of their own: model providers, GitHub
  // tokens, Slack tokens and cloud access key ids.
  add(R"((?<![A-Za-z0-9_-])sk-[A-Za-z0-9_-]{16,})", sensitive, "[redacted key]");
  add(R"((?<![A-Za-z0-9_])(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))", sensitive,
      "[redacted key]");
  add(R"((?<![A-Za-z0-9_-])xox[abposr]-[A-Za-z0-9-]{10,})", sensitive, "[redacted key]");
  add(R"((?<![A-Za-z0-9])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9]))", sensitive, "[redacted key]");
  // A line of base64 alone, as in a PEM body.
  add(R"((?m)^[A-Za-z0-9+/]{40,}={0,2}$)", sensitive, "[redacted]");
  // Base64 key material inside a line: a long run with digits and letters of
  // both cases. A path (it starts with "/") or a hex digest is no such run.
  add(R"((?<![A-Za-z0-9+/=_-])(?=[A-Za-z0-9+/]*[0-9])(?=[A-Za-z0-9+/]*[a-z])(?=[A-Za-z0-9+/]*[A-Z]))"
      R"([A-Za-z0-9+][A-Za-z0-9+/]{39,}={0,2}(?![A-Za-z0-9+/=_-]))",
      sensitive, "[redacted]");
  // The same in the URL-safe alphabet (the text form of the device KEK and of
  // stored wraps): a long run with "-" or "_", digits and letters of both cases.
  add(R"((?<![A-Za-z0-9+/=_-])(?=[A-Za-z0-9_-]*[-_])(?=[A-Za-z0-9_-]*[0-9])(?=[A-Za-z0-9_-]*[a-z]))"
      R"((?=[A-Za-z0-9_-]*[A-Z])[A-Za-z0-9_-]{40,}(?![A-Za-z0-9+/=_-]))",
      sensitive, "[redacted]");
  return steps;
}

// Applied in this order, each to the result of the one before.
const std::vector<Replacement>& plainTextReplacements() {
  static const std::vector<Replacement> replacements = makePlainTextReplacements();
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
  for (const Replacement& step : plainTextReplacements()) result = step.pattern->replaceAll(result, step.replacement);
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

// Errors that escape to the loop's guard reach standard error redacted too,
// in every program that links the logger.
[[maybe_unused]] const bool kEscapedErrorsRedacted = (detail::setEscapedErrorTextFilter(&redactLogMessage), true);

std::string AppLogger::safeMessage(std::string_view message) { return redactLogMessage(message); }

std::string redactLogMessage(std::string_view message) {
  try {
    return redact(validUtf8(message));
  } catch (...) {
    // The engine gave up (or memory ran out): nothing of the message is trusted.
    return kUnreadableRedacted;
  }
}

}  // namespace qv
