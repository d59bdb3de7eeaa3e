#include "quillvane/startup/startup_error_text.h"

#include <algorithm>
#include <filesystem>

#include "quillvane/utils/app_logger.h"

namespace qv {
namespace {

std::string rawText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::filesystem::filesystem_error& e) {
    // The library's own "filesystem error:" prefix would read as hidden details.
    std::string text = e.code().message();
    if (!e.path1().empty()) text += " \"" + e.path1().string() + "\"";
    if (!e.path2().empty()) text += " \"" + e.path2().string() + "\"";
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string redactedErrorText(const std::exception_ptr& error) noexcept {
  try {
    std::string text = redactLogMessage(rawText(error));
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
  } catch (...) {
    return "[log message redacted]";
  }
}

}  // namespace qv
