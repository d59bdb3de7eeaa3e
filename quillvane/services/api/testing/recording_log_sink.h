// Test-only: a log sink that keeps every redacted message it is given, so a
// test can look for a line, or show that a secret never reached the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillvane/utils/app_logger.h"

namespace qv::test {

class RecordingSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  bool contains(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

}  // namespace qv::test
