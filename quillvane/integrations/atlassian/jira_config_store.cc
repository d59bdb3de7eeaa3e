#include "quillvane/integrations/atlassian/jira_config_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "base/async/background.h"
#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "base/fs/private_paths.h"

namespace qv::jira {

namespace {

constexpr std::size_t kMaxSiteFileBytes = 32u << 20;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void writeAndSync(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) throw FileError("create", path, errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw FileError("write", path, error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileError("sync", path, error);
  }
  ::close(fd);
}

}  // namespace

JiraConfigStore::JiraConfigStore(const AppConfig* appConfig, std::optional<std::filesystem::path> baseDir) {
  if (baseDir) {
    base_dir_ = std::move(*baseDir);
  } else if (appConfig != nullptr) {
    base_dir_ = appConfig->appLocalDir() / "jira";
  } else {
    throw std::invalid_argument("A Jira configuration store needs a directory or a configuration.");
  }
}

void JiraConfigStore::ensureBaseDir() const {
  if (!std::filesystem::exists(base_dir_)) createPrivateDirectories(base_dir_);
}

std::filesystem::path JiraConfigStore::siteFilePath(const std::string& siteId) const {
  if (!isSafeSiteId(siteId)) throw std::invalid_argument("A Jira site id may hold only letters, digits and \"-\".");
  return base_dir_ / (siteId + ".json");
}

Task<std::vector<std::string>> JiraConfigStore::listSites() {
  ensureBaseDir();
  std::vector<std::string> ids;
  if (!std::filesystem::is_directory(base_dir_)) co_return ids;
  for (const auto& entry : std::filesystem::directory_iterator(base_dir_)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".json") continue;
    const std::string id = path.stem().string();
    if (isSafeSiteId(id)) ids.push_back(id);
  }
  co_return ids;
}

Task<std::optional<JiraSiteFileData>> JiraConfigStore::readSite(std::string siteId) {
  ensureBaseDir();
  const std::filesystem::path path = siteFilePath(siteId);
  if (!std::filesystem::exists(path)) co_return std::nullopt;
  const std::string text = readRegularFile(path, kMaxSiteFileBytes);
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    throw std::invalid_argument("The Jira site file " + siteId + ".json is not JSON.");
  }
  if (!json.is_object()) throw std::invalid_argument("The Jira site file " + siteId + ".json is not a JSON object.");
  co_return JiraSiteFileData::fromJson(json);
}

Task<void> JiraConfigStore::writeSite(JiraSiteFileData data) {
  ensureBaseDir();
  const std::filesystem::path path = siteFilePath(data.site.id);
  const std::filesystem::path transient = path.string() + "." + std::to_string(nowMicros()) + ".tmp";
  // The syncs wait on the disk, so the write runs off the loop.
  auto write = [path, transient, directory = base_dir_, bytes = data.toJson().dump()] {
    writeAndSync(transient, bytes);
    std::error_code renamed;
    std::filesystem::rename(transient, path, renamed);
    if (renamed) {
      std::filesystem::copy_file(transient, path, std::filesystem::copy_options::overwrite_existing);
      std::error_code ignored;
      std::filesystem::remove(transient, ignored);
    }
    syncDirectory(directory);
  };
  co_await runInBackground(std::move(write));
}

Task<void> JiraConfigStore::deleteSite(std::string siteId) {
  ensureBaseDir();
  const std::filesystem::path path = siteFilePath(siteId);
  if (std::filesystem::exists(path)) std::filesystem::remove(path);
  co_return;
}

}  // namespace qv::jira
