// The application's one logging facade. Every message is redacted before it
// goes anywhere: structured payloads, HTML, error details, bearer and JWT
// tokens, URL query values and values after secret markers never reach the
// log. A file logger writes the session's log file (truncated when it is
// created); a console logger prints to standard output where no session logger
// is registered. A logger writes the messages of its level and above.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "quillvane/utils/log_clock.h"
#include "quillvane/utils/log_level.h"

namespace qv {

// Where a logger's redacted messages go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;
  virtual void flush() {}
};

class AppLogger {
 public:
  // A file logger on `file`: creates its parent directories when it can,
  // closes any older logger's hold on the same file, then truncates it. The
  // first file logger on `clock` starts its elapsed-time column.
  static std::shared_ptr<AppLogger> init(const std::filesystem::path& file, LogLevel level,
                                         LogClock& clock = LogClock::process());

  AppLogger(LogLevel level, std::shared_ptr<LogSink> sink);

  void trace(std::string_view message) { emit(LogLevel::trace, message); }
  void debug(std::string_view message) { emit(LogLevel::debug, message); }
  void info(std::string_view message) { emit(LogLevel::info, message); }
  void warning(std::string_view message) { emit(LogLevel::warning, message); }
  void error(std::string_view message) { emit(LogLevel::error, message); }

  // Writes out what is buffered; the shutdown calls it.
  void flush();

  LogLevel level() const { return level_; }

 private:
  friend class AppLoggerRedactionTest;

  // The message as it may be written (see log_redaction.cc).
  static std::string safeMessage(std::string_view message);

  void emit(LogLevel level, std::string_view message);

  LogLevel level_;
  std::shared_ptr<LogSink> sink_;
};

// The message as any logger writes it: the redaction every log line and
// every error text on standard error passes. Never throws.
std::string redactLogMessage(std::string_view message);

// A logger at level info that prints each message as the coloured level tag,
// two blanks and the redacted message, without a time.
std::shared_ptr<AppLogger> createConsoleLogger();
std::shared_ptr<AppLogger> createConsoleLogger(std::ostream& out);

// The session's logger from the service container; null when none is
// registered. Never fails.
std::shared_ptr<AppLogger> registeredSessionLogger();

// The session's logger from the service container; a new console logger when
// none is registered. Never fails.
std::shared_ptr<AppLogger> resolveLoggerOrFallback();

}  // namespace qv
