// The log file of one file logger. Opening truncates the file, and a file has
// one writer at a time: opening a path that another FileOutput still holds
// first flushes and closes that one, whose later lines are dropped, so an old
// session's lines never land in the new session's file. Every line reaches
// the file as it is written: one left in a buffer would be lost when the
// process dies, and unseen by whoever reads the log meanwhile. A file that
// cannot be opened or written is reported once on standard output and the
// program goes on without it. Thread-safe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace qv {

class FileOutput {
 public:
  // Creates the parent directories when it can (a failure there is ignored),
  // then opens `path` truncated.
  static std::shared_ptr<FileOutput> open(const std::filesystem::path& path);

  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput();

  // Writes one line (its line feed included) to the file.
  void output(std::string_view line);
  void flush();
  // After close(), or once a newer FileOutput took the path, lines are dropped.
  void close();
  bool isOpen() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit FileOutput(std::filesystem::path path) : path_(std::move(path)) {}

  void openTruncated();
  void reportFailure(std::string_view what, int errorNumber);
  void closeLocked();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool failure_reported_ = false;
};

}  // namespace qv
