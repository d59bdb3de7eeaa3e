#include "tracking_runtime/capture_writer_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "base/fs/private_paths.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "tracking_contracts/capture_policy_file.h"
#include "tracking_contracts/json_reading.h"

namespace qv::tracking {
namespace {

std::atomic<std::int64_t> tokenCounter{0};

// A lease is a short JSON object; anything longer is not one.
constexpr std::size_t kLeaseFileLimitBytes = 64 * 1024;

// An exclusive flock on the storage directory for one judge-and-replace of
// the lease, so that two writers never both take over one stale lease and
// a takeover never lands between a holder's check of its token and its
// write. Writers only hold it for a few file operations, so a busy lock is
// waited for, a little.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::filesystem::path& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(5000);
    }
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

CaptureWriterLease::CaptureWriterLease(std::filesystem::path storageDirectory, std::string ownerId, std::string token,
                                       const Clock& clock)
    : directory_(std::move(storageDirectory)),
      file_(directory_ / kCaptureWriterLeaseFileName),
      owner_id_(std::move(ownerId)),
      token_(std::move(token)),
      clock_(clock) {}

std::string CaptureWriterLease::makeToken(std::string_view ownerId, Instant now) {
  return std::string(ownerId) + ":" + std::to_string(::getpid()) + ":" + std::to_string(now.micros()) + ":" +
         std::to_string(tokenCounter.fetch_add(1));
}

std::optional<CaptureWriterLeaseRecord> CaptureWriterLease::read(const std::filesystem::path& file) {
  try {
    Json json = Json::parse(readRegularFile(file, kLeaseFileLimitBytes));
    if (!json.is_object()) return std::nullopt;
    CaptureWriterLeaseRecord record;
    const Json* owner = presentMember(json, "ownerId");
    if (!owner || !owner->is_string()) return std::nullopt;
    record.ownerId = owner->get<std::string>();
    if (json.contains("token")) {
      if (!json["token"].is_string()) return std::nullopt;
      record.token = json["token"].get<std::string>();
    }
    if (json.contains("pid")) {
      if (!json["pid"].is_number_integer()) return std::nullopt;
      record.pid = json["pid"].get<std::int64_t>();
    }
    const Json* heartbeat = presentMember(json, "heartbeatAt");
    if (!heartbeat || !heartbeat->is_string()) return std::nullopt;
    record.heartbeatAt = parseIso8601(heartbeat->get<std::string>(), TimeZone::utc());
    return record;
  } catch (...) {
    return std::nullopt;
  }
}

bool CaptureWriterLease::processAlive(std::int64_t pid) {
  if (pid < 1) return true;
  std::error_code error;
  return std::filesystem::is_directory("/proc/" + std::to_string(pid), error);
}

std::string CaptureWriterLease::encode(Instant heartbeatAt) const {
  Json json = Json::object();
  json["ownerId"] = owner_id_;
  json["token"] = token_;
  json["mode"] = "appOnly";
  json["pid"] = static_cast<std::int64_t>(::getpid());
  json["heartbeatAt"] = formatIso8601Utc(heartbeatAt);
  return json.dump();
}

bool CaptureWriterLease::refuse(std::string message) {
  status_ = CaptureRuntimeLeaseStatus{};
  status_.message = std::move(message);
  return false;
}

void CaptureWriterLease::setHeld(Instant heartbeatAt) {
  status_ = CaptureRuntimeLeaseStatus{true, owner_id_, CaptureRuntimeMode::appOnly,
                                      static_cast<std::int64_t>(::getpid()), heartbeatAt, std::nullopt};
}

// A lease nobody can read blocks capture only while it may still be in the
// making: once its file is as old as a stale heartbeat it is abandoned.
bool CaptureWriterLease::staleUnreadableFile(Instant now) const {
  struct stat info {};
  if (::lstat(file_.c_str(), &info) != 0) return false;
  Instant modified = Instant::fromMicros(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 +
                                         info.st_mtim.tv_nsec / 1000);
  return now - modified >= kStaleLeaseAfter;
}

bool CaptureWriterLease::acquire() {
  createPrivateDirectories(directory_);
  DirectoryLock lock(directory_);
  if (!lock.locked()) return refuse("capture lease held");
  const Instant now = clock_.now();
  taken_over_.reset();
  std::optional<CaptureWriterLeaseRecord> replaced;
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(file_, error))) {
    std::optional<CaptureWriterLeaseRecord> lease = read(file_);
    replaced = lease;
    if (!lease) {
      if (!staleUnreadableFile(now)) return refuse("capture lease unreadable");
    } else {
      const bool alive = !lease->pid || processAlive(*lease->pid);
      if (alive && now - lease->heartbeatAt < kStaleLeaseAfter) {
        return refuse("capture lease held by " + lease->ownerId);
      }
    }
    std::filesystem::remove(file_, error);
  }
  std::filesystem::path sibling = file_;
  sibling += ".tmp." + owner_id_ + "." + std::to_string(now.micros()) + "." + std::to_string(::getpid());
  try {
    writeFileAtomically(sibling, encode(now), 0600);
  } catch (const FileError&) {
    return refuse("capture lease held");
  }
  // link fails when the name exists: whoever links first holds the lease.
  const int linked = ::link(sibling.c_str(), file_.c_str());
  ::unlink(sibling.c_str());
  if (linked != 0) return refuse("capture lease held");
  try {
    syncDirectory(directory_);
  } catch (const FileError&) {
    // The lease is in place; only its durability across a crash is in doubt.
  }
  setHeld(now);
  taken_over_ = std::move(replaced);
  return true;
}

bool CaptureWriterLease::fileCarriesOwnToken() const {
  std::optional<CaptureWriterLeaseRecord> lease = read(file_);
  return lease && lease->token == token_;
}

void CaptureWriterLease::refresh() {
  if (!held()) return;
  DirectoryLock lock(directory_);
  if (!lock.locked() || !fileCarriesOwnToken()) {
    refuse("capture lease lost");
    throw StateError("capture lease lost");
  }
  const Instant now = clock_.now();
  replaceFileThroughSibling(file_, encode(now), owner_id_, now.micros());
  setHeld(now);
}

void CaptureWriterLease::release() {
  if (!held()) return;
  std::error_code error;
  DirectoryLock lock(directory_);
  if (lock.locked() && fileCarriesOwnToken()) std::filesystem::remove(file_, error);
  status_ = CaptureRuntimeLeaseStatus{};
}


}  // namespace qv::tracking
