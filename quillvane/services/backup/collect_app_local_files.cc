#include "quillvane/services/backup/collect_app_local_files.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/async/background.h"
#include "base/text/utf16_order.h"
#include "base/time/iso8601.h"
#include "quillvane/services/backup/backup_errors.h"
#include "quillvane_schema/sync/base64.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

Instant modificationTime(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    throw fs::filesystem_error("Cannot read the file's status", file, std::error_code(errno, std::generic_category()));
  }
  return Instant::fromMicros(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000 +
                             status.st_mtim.tv_nsec / 1000);
}

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read the file", file, std::make_error_code(std::errc::io_error));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("Cannot read the file", file, std::make_error_code(std::errc::io_error));
  return content;
}

}  // namespace

std::string escapedFileName(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

CollectedFiles collectFiles(const fs::path& directory) {
  CollectedFiles collected;
  std::vector<BackupFileEntry>& entries = collected.entries;
  if (!fs::exists(fs::symlink_status(directory))) return collected;
  for (fs::recursive_directory_iterator it(directory), end; it != end; ++it) {
    if (!fs::is_regular_file(it->symlink_status())) continue;
    const fs::path relative = it->path().lexically_relative(directory);
    if (relative.empty() || *relative.begin() == "..") {
      throw BackupStateError("Refusing to back up file outside app dir: " + it->path().string());
    }
    const std::string name = relative.generic_string();
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
      collected.skipped.push_back("Skipped a file whose name is not valid UTF-8: " + escapedFileName(name));
      continue;
    }
    BackupFileEntry entry;
    entry.relativePath = name;
    entry.modifiedAtUtc = formatIso8601Utc(modificationTime(it->path()));
    entry.bytesBase64 = schema::base64Encode(readWhole(it->path()));
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const BackupFileEntry& a, const BackupFileEntry& b) {
    return compareUtf16(a.relativePath, b.relativePath) < 0;
  });
  return collected;
}

Task<CollectedFiles> collectAppLocalFiles(fs::path directory) {
  auto work = [directory = std::move(directory)] { return collectFiles(directory); };
  co_return co_await runInBackground(std::move(work));
}

}  // namespace qv::backup
