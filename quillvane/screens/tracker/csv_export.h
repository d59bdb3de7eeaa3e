// CsvExport: writes the CSV text of the user's Epochs into a folder the user
// picks, as "quillvane-export-<yyyyMMddHHmm, local>.csv", replacing a file of
// that name. Cancelling the chooser writes nothing. The file is written
// atomically (a reader sees the old file or the whole new one) off the
// loop; a failed write is handed to the failure callback, never lost, and a
// written file to the written callback.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/time/instant.h"

namespace qv {

// The folder the user chose, or none when they cancelled.
using FolderPicker = std::function<Task<std::optional<std::filesystem::path>>()>;

class CsvExport {
 public:
  using FailureHandler = std::function<void(std::exception_ptr)>;
  using WrittenHandler = std::function<void(const std::filesystem::path& file)>;

  CsvExport(FolderPicker pickFolder, FailureHandler onFailure, WrittenHandler onWritten,
            const Clock& clock = SystemClock::instance());

  // "quillvane-export-202512141305.csv" for 13:05 local on 14 Dec 2025.
  static std::string fileNameAt(Instant at);

  // Starts the export and returns at once.
  void toCsv(std::string text);
  // The whole export: the written file, or none after a cancel. Errors of
  // the chooser and of the write reach the caller.
  Task<std::optional<std::filesystem::path>> exportText(std::string text);

 private:
  FolderPicker pick_folder_;
  FailureHandler on_failure_;
  WrittenHandler on_written_;
  const Clock& clock_;
};

}  // namespace qv
