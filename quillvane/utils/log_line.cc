#include "quillvane/utils/log_line.h"

#include <cinttypes>
#include <cstdio>

#include "quillvane/utils/text_pattern.h"

namespace qv {

namespace {

std::string timeOfDay(Instant at, const TimeZone& zone) {
  const LocalDateTime local = toLocalDateTime(at, zone);
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.hour, local.minute, local.second,
                local.microsecond / 1000);
  return text;
}

std::string elapsedText(Duration elapsed) {
  const std::int64_t micros = elapsed.count() < 0 ? 0 : elapsed.count();
  const std::int64_t total_seconds = micros / 1000000;
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d.%06d", total_seconds / 3600,
                static_cast<int>(total_seconds / 60 % 60), static_cast<int>(total_seconds % 60),
                static_cast<int>(micros % 1000000));
  return text;
}

}  // namespace

std::string stripAnsiEscapes(std::string_view text) {
  static const TextPattern escape(R"(\x1B(?:[@-Z\\-_]|\[[0-?]*[ -/]*[@-~]))");
  if (text.find('\x1B') == std::string_view::npos) return validUtf8(text);
  return escape.replaceAll(text, "");
}

std::string formatLogFileLine(Instant at, Duration elapsed, const TimeZone& zone, LogLevel level,
                              std::string_view message) {
  std::string line = stripAnsiEscapes(timeOfDay(at, zone) + " (+" + elapsedText(elapsed) + ")");
  const std::string tag = stripAnsiEscapes(std::string(logLevelTag(level)) + " ");
  // A carriage return ends a line as a line feed does (CR LF counts once), so
  // no part of a message can overwrite the line before it on a terminal.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = message.find_first_of("\r\n", start);
    line += tag;
    line += stripAnsiEscapes(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (message[end] == '\r' && start < message.size() && message[start] == '\n') ++start;
  }
  line += '\n';
  return line;
}

}  // namespace qv
