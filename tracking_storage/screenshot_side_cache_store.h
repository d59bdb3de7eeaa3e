// Active-window screenshots beside the raw journal: an index of what became of
// each attempt, per cache key, and the JPEG files in a tree named after the
// keys. Keys come from outside the store and are checked before any row or
// file is touched, so a key can never name a file outside the root.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/screenshot_records.h"

namespace qv::tracking {

inline constexpr std::string_view kScreenshotCaptureRulesetVersion = "active-window-screenshot.v2";
inline constexpr std::chrono::seconds kDefaultScreenshotRetention{42 * 24 * 3600};

// Not empty, no leading "/", no backslash or NUL, and every "/"-separated
// segment non-empty and neither "." nor "..".
bool isValidScreenshotCacheKey(std::string_view cacheKey);

// The image files. Directories are created 0700 and pictures written 0600:
// they show whatever was on the screen.
class FileScreenshotCacheBackend {
 public:
  FileScreenshotCacheBackend(std::filesystem::path root, std::string extension = "jpg");
  const std::filesystem::path& root() const { return root_; }
  const std::string& extension() const { return extension_; }
  // None for an invalid key; creates the parent directories.
  std::optional<std::filesystem::path> fileOf(std::string_view cacheKey) const;
  // Replaces the file through a sibling and a rename, so a reader sees the
  // old picture or the new one, never half of one.
  void write(std::string_view cacheKey, std::string_view bytes) const;
  std::optional<std::string> read(std::string_view cacheKey) const;
  void remove(std::string_view cacheKey) const;

 private:
  std::optional<std::filesystem::path> pathOf(std::string_view cacheKey) const;
  // pathOf, when the file's directory resolves inside the root.
  std::optional<std::filesystem::path> containedPathOf(std::string_view cacheKey) const;
  std::filesystem::path root_;
  std::string extension_;
};

struct ScreenshotSideCacheEntry {
  ScreenshotSideCacheStatus status = ScreenshotSideCacheStatus::captured;
  ScreenshotReference reference{};
  std::optional<ScreenshotUnavailableReason> unavailableReason{};
  std::optional<std::string> policySnapshotVersion{};
  std::optional<std::string> captureRulesetVersion{};
  bool operator==(const ScreenshotSideCacheEntry&) const = default;
};

struct ScreenshotResolution {
  ScreenshotReference reference{};
  std::string bytes{};
};

struct ScreenshotSideCacheReconciliationResult {
  std::int64_t examined = 0;
  std::int64_t retained = 0;
  std::int64_t ineligible = 0;
  std::int64_t deleted = 0;
  std::int64_t failed = 0;
  bool operator==(const ScreenshotSideCacheReconciliationResult&) const = default;
};

class ScreenshotSideCacheStore {
 public:
  // A write that meets another connection's lock waits this long before it
  // fails; a picture whose row could not be written is swept later by
  // reconciliation.
  static constexpr std::chrono::milliseconds kBusyTimeout{250};

  static ScreenshotSideCacheStore file(const std::filesystem::path& indexFile, FileScreenshotCacheBackend backend,
                                       std::chrono::seconds retention = kDefaultScreenshotRetention);

  void close();
  bool isOpen() const { return db_.isOpen(); }

  void registerOutcome(const ScreenshotReference& reference, const std::optional<std::string>& policySnapshotVersion,
                       ScreenshotSideCacheStatus status,
                       std::optional<ScreenshotUnavailableReason> unavailableReason = std::nullopt);
  void registerCaptured(const ScreenshotReference& reference, const std::optional<std::string>& policySnapshotVersion);
  void registerUnavailable(const ScreenshotReference& reference, ScreenshotUnavailableReason reason,
                           const std::optional<std::string>& policySnapshotVersion);
  // The file first, then the row: a captured row always has had its file.
  void put(const ScreenshotReference& reference, std::string_view bytes,
           const std::optional<std::string>& policySnapshotVersion);
  std::optional<ScreenshotSideCacheEntry> describe(std::string_view cacheKey);
  std::optional<ScreenshotResolution> resolve(std::string_view cacheKey);
  std::vector<ScreenshotReference> capturedReferences();
  // The cache keys of capturedReferences(), in the same order, rows unread.
  std::vector<std::string> capturedKeys();
  void remove(std::string_view cacheKey);
  std::int64_t entryCount();
  std::int64_t rotate(Instant now);
  std::int64_t evictOlderThan(Instant cutoff);
  // Deletes the unreferenced frames of [from, through] observed before
  // through minus the grace. Picture files without any row whose file time
  // lies before that cutoff are deleted too (counted as deleted).
  ScreenshotSideCacheReconciliationResult reconcileProvisionalFrames(Instant from, Instant through,
                                                                     std::chrono::microseconds reconciliationGrace,
                                                                     const std::set<std::string>& retainedCacheKeys);

  sqlite::Connection& connection() { return db_; }

 private:
  ScreenshotSideCacheStore(sqlite::Connection db, FileScreenshotCacheBackend backend, std::chrono::seconds retention)
      : db_(std::move(db)), backend_(std::move(backend)), retention_(retention) {}
  void deleteKey(const std::string& cacheKey);
  std::int64_t sweepFilesWithoutRow(Instant cutoff);

  sqlite::Connection db_;
  FileScreenshotCacheBackend backend_;
  std::chrono::seconds retention_;
};

void createScreenshotCacheSchema(sqlite::Connection& db);

}  // namespace qv::tracking
