#include "quillvane/utils/app_logger.h"

#include <exception>
#include <iostream>
#include <utility>

#include "quillvane/di/service_container.h"
#include "quillvane/utils/file_output.h"
#include "quillvane/utils/log_line.h"

namespace qv {

namespace {

class FileSink final : public LogSink {
 public:
  FileSink(std::shared_ptr<FileOutput> output, LogClock& clock) : output_(std::move(output)), clock_(clock) {}

  void write(LogLevel level, std::string_view message) override {
    const Instant now = clock_.now();
    const std::string line = formatLogFileLine(now, clock_.elapsedAt(now), clock_.zone(), level, message);
    output_->output(line);
  }

  void flush() override { output_->flush(); }

 private:
  std::shared_ptr<FileOutput> output_;
  LogClock& clock_;
};

class ConsoleSink final : public LogSink {
 public:
  explicit ConsoleSink(std::ostream& out) : out_(out) {}

  void write(LogLevel level, std::string_view message) override {
    out_ << colour(level) << logLevelTag(level) << "\x1B[0m  " << message << '\n';
  }

  void flush() override { out_.flush(); }

 private:
  static std::string_view colour(LogLevel level) {
    switch (level) {
      case LogLevel::trace: return "\x1B[90m";
      case LogLevel::debug: return "\x1B[36m";
      case LogLevel::info: return "\x1B[32m";
      case LogLevel::warning: return "\x1B[33m";
      case LogLevel::error: return "\x1B[31m";
    }
    return "";
  }

  std::ostream& out_;
};

}  // namespace

std::shared_ptr<AppLogger> AppLogger::init(const std::filesystem::path& file, LogLevel level, LogClock& clock) {
  clock.markFileLoggerCreated();
  return std::make_shared<AppLogger>(level, std::make_shared<FileSink>(FileOutput::open(file), clock));
}

AppLogger::AppLogger(LogLevel level, std::shared_ptr<LogSink> sink) : level_(level), sink_(std::move(sink)) {}

void AppLogger::emit(LogLevel level, std::string_view message) {
  // Redaction runs pattern replacements: not for lines nobody keeps.
  if (level < level_) return;
  const std::string safe = safeMessage(message);
  try {
    sink_->write(level, safe);
  } catch (const std::exception& error) {
    // Logging never fails its caller; the line is lost.
    std::cout << "Log output failed: " << error.what() << std::endl;
  }
}

void AppLogger::flush() {
  try {
    sink_->flush();
  } catch (const std::exception& error) {
    std::cout << "Log output failed: " << error.what() << std::endl;
  }
}

std::shared_ptr<AppLogger> createConsoleLogger() { return createConsoleLogger(std::cout); }

std::shared_ptr<AppLogger> createConsoleLogger(std::ostream& out) {
  return std::make_shared<AppLogger>(LogLevel::info, std::make_shared<ConsoleSink>(out));
}

std::shared_ptr<AppLogger> registeredSessionLogger() {
  try {
    ServiceContainer& container = ServiceContainer::instance();
    if (container.isRegistered<AppLogger>()) return container.resolve<AppLogger>();
  } catch (...) {
    // Whatever went wrong, the caller falls back to its own output.
  }
  return nullptr;
}

std::shared_ptr<AppLogger> resolveLoggerOrFallback() {
  if (std::shared_ptr<AppLogger> logger = registeredSessionLogger()) return logger;
  return createConsoleLogger();
}

}  // namespace qv
