#include "quillvane/screens/tracker/csv_export.h"

#include <cstdio>
#include <utility>

#include "base/async/background.h"
#include "base/async/detach.h"
#include "base/fs/atomic_file.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

// Whatever the process umask, like every file the application writes.
constexpr mode_t kExportMode = 0600;

Task<void> writeInBackground(std::filesystem::path path, std::string text) {
  // Built outside the co_await: a capturing lambda inside one is destroyed twice.
  auto write = [path, text = std::move(text)] { writeFileAtomically(path, text, kExportMode); };
  co_await runInBackground(std::move(write));
}

// Takes copies, so an export outlives the exporter that started it.
Task<std::optional<std::filesystem::path>> exportInto(FolderPicker pickFolder, const Clock* clock, std::string text) {
  std::optional<std::filesystem::path> folder = co_await pickFolder();
  if (!folder) co_return std::nullopt;
  std::filesystem::path file = *folder / CsvExport::fileNameAt(clock->now());
  co_await writeInBackground(file, std::move(text));
  co_return file;
}

Task<void> runExport(FolderPicker pickFolder, const Clock* clock, std::string text,
                     CsvExport::WrittenHandler onWritten) {
  std::optional<std::filesystem::path> file = co_await exportInto(std::move(pickFolder), clock, std::move(text));
  if (file && onWritten) onWritten(*file);
}

}  // namespace

CsvExport::CsvExport(FolderPicker pickFolder, FailureHandler onFailure, WrittenHandler onWritten, const Clock& clock)
    : pick_folder_(std::move(pickFolder)),
      on_failure_(std::move(onFailure)),
      on_written_(std::move(onWritten)),
      clock_(clock) {}

std::string CsvExport::fileNameAt(Instant at) {
  const LocalDateTime local = DateTime::local(at).fields();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d", local.year, local.month, local.day, local.hour,
                local.minute);
  return std::string("quillvane-export-") + stamp + ".csv";
}

void CsvExport::toCsv(std::string text) {
  FailureHandler report = on_failure_;
  detach(runExport(pick_folder_, &clock_, std::move(text), on_written_), [report](std::exception_ptr error) {
    if (report) report(error);
  });
}

Task<std::optional<std::filesystem::path>> CsvExport::exportText(std::string text) {
  return exportInto(pick_folder_, &clock_, std::move(text));
}

}  // namespace qv
