// The writer lease "capture-writer.lease" of a profile's autotracking
// directory: one capture writer at a time, in this process or another. A
// lease is created whole (its content is written to a sibling that is then
// linked to the lease name), so a crash never leaves a lease without content;
// it is taken over when its holder's process is gone or its heartbeat is
// 1350 s old, and an unreadable lease once its file is that old. Refreshes and
// releases first check that the file still carries this writer's token, so a
// writer never touches another writer's lease. Judging and replacing a lease
// happen under an exclusive flock on the storage directory, so two writers
// that find one stale lease never both take it over. The lease is read only
// as a regular file of bounded size, never through a symbolic link, FIFO or
// device. All file work is synchronous.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "tracking_contracts/capture_runtime_status.h"

namespace qv::tracking {

inline constexpr std::string_view kCaptureWriterLeaseFileName = "capture-writer.lease";
inline constexpr std::chrono::seconds kStaleLeaseAfter{1350};

struct CaptureWriterLeaseRecord {
  std::string ownerId{};
  std::optional<std::string> token{};
  std::optional<std::int64_t> pid{};
  Instant heartbeatAt{};
};

class CaptureWriterLease {
 public:
  CaptureWriterLease(std::filesystem::path storageDirectory, std::string ownerId, std::string token,
                     const Clock& clock);

  // "<ownerId>:<pid>:<now in microseconds>:<n>", n counting every token made
  // in this process, so two writers of one process never share one.
  static std::string makeToken(std::string_view ownerId, Instant now);
  // Nothing when the file is missing, cannot be read or is not a lease.
  static std::optional<CaptureWriterLeaseRecord> read(const std::filesystem::path& file);
  // A pid below 1 counts as alive; else alive while /proc/<pid> exists.
  static bool processAlive(std::int64_t pid);

  // Takes the lease; false when refused, with the reason in status().message.
  bool acquire();
  // The lease the last acquire replaced because its holder's process was
  // gone or its heartbeat stale: a writer that ended without releasing it.
  const std::optional<CaptureWriterLeaseRecord>& takenOver() const { return taken_over_; }
  // Moves the heartbeat to now. StateError "capture lease lost" when the file
  // no longer carries this writer's token. Nothing while not held.
  void refresh();
  // Deletes the file when it is still this writer's; the status is not held.
  void release();
  // The file is readable and carries this writer's token.
  bool fileCarriesOwnToken() const;

  const CaptureRuntimeLeaseStatus& status() const { return status_; }
  bool held() const { return status_.leaseHeld; }
  const std::filesystem::path& file() const { return file_; }
  const std::string& token() const { return token_; }

 private:
  std::string encode(Instant heartbeatAt) const;
  bool refuse(std::string message);
  bool staleUnreadableFile(Instant now) const;
  void setHeld(Instant heartbeatAt);

  std::filesystem::path directory_;
  std::filesystem::path file_;
  std::string owner_id_;
  std::string token_;
  const Clock& clock_;
  CaptureRuntimeLeaseStatus status_{};
  std::optional<CaptureWriterLeaseRecord> taken_over_;
};

}  // namespace qv::tracking
