#include "quillvane/utils/log_level.h"

namespace qv {

std::string_view logLevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "[T]";
    case LogLevel::debug: return "[D]";
    case LogLevel::info: return "[I]";
    case LogLevel::warning: return "[W]";
    case LogLevel::error: return "[E]";
  }
  return "[?]";
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  return "unknown";
}

}  // namespace qv
