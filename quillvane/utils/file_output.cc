#include "quillvane/utils/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "base/fs/private_paths.h"

namespace qv {

namespace {

// The live output of each log file, by normalised path.
class WriterRegistry {
 public:
  static WriterRegistry& instance() {
    static WriterRegistry* registry = new WriterRegistry();
    return *registry;
  }

  // Closes the output that held `key` before `next` takes it over.
  void handOver(const std::string& key, const std::shared_ptr<FileOutput>& next) {
    std::shared_ptr<FileOutput> previous;
    {
      std::lock_guard lock(mutex_);
      previous = writers_[key].lock();
      writers_[key] = next;
    }
    if (previous) previous->close();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<FileOutput>> writers_;
};

std::string registryKey(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path normal = std::filesystem::weakly_canonical(path, error);
  if (error) normal = std::filesystem::absolute(path, error).lexically_normal();
  if (error) normal = path.lexically_normal();
  return normal.string();
}

}  // namespace

std::shared_ptr<FileOutput> FileOutput::open(const std::filesystem::path& path) {
  try {
    createPrivateDirectories(path.parent_path());
  } catch (const std::exception&) {
    // Opening the file below reports what is wrong.
  }
  std::shared_ptr<FileOutput> output(new FileOutput(path));
  WriterRegistry::instance().handOver(registryKey(path), output);
  output->openTruncated();
  return output;
}

FileOutput::~FileOutput() { close(); }

void FileOutput::openTruncated() {
  std::lock_guard lock(mutex_);
  // Owner only, whatever the umask: the log names profiles and paths.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) == 0) file_ = ::fdopen(fd, "w");
  if (file_ == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    reportFailure("open", error);
  }
}

void FileOutput::output(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    reportFailure("write", errno);
  }
}

void FileOutput::flush() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr && std::fflush(file_) != 0) reportFailure("write", errno);
}

void FileOutput::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

bool FileOutput::isOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void FileOutput::closeLocked() {
  if (file_ == nullptr) return;
  if (std::fclose(std::exchange(file_, nullptr)) != 0) reportFailure("write", errno);
}

void FileOutput::reportFailure(std::string_view what, int errorNumber) {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::cout << "Could not " << what << " the log file \"" << path_.string() << "\": " << std::strerror(errorNumber)
            << std::endl;
}

}  // namespace qv
