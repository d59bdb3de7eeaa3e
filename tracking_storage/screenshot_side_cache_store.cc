#include "tracking_storage/screenshot_side_cache_store.h"

#include <sys/stat.h>

#include <system_error>
#include <unordered_set>

#include "base/fs/atomic_file.h"
#include "base/fs/private_paths.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/screenshot_cache_key.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS screenshot_cache (
  cache_key TEXT PRIMARY KEY,
  captured_at TEXT NOT NULL,
  captured_at_epoch_us INTEGER NOT NULL,
  window_uuid TEXT NOT NULL,
  event_id TEXT,
  collector_key TEXT,
  collector_sequence INTEGER,
  boot_session_id TEXT,
  observed_at TEXT,
  observed_at_epoch_us INTEGER,
  app_id TEXT,
  workspace_id TEXT,
  display TEXT,
  width INTEGER,
  height INTEGER,
  status TEXT NOT NULL DEFAULT 'captured',
  unavailable_reason TEXT,
  policy_snapshot_version TEXT,
  capture_ruleset_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_screenshot_cache_age ON screenshot_cache(captured_at_epoch_us);
)sql";

constexpr const char* kUpsert =
    "INSERT INTO screenshot_cache (cache_key, captured_at, captured_at_epoch_us, window_uuid, event_id, "
    "collector_key, collector_sequence, boot_session_id, observed_at, observed_at_epoch_us, app_id, workspace_id, "
    "display, width, height, status, unavailable_reason, policy_snapshot_version, capture_ruleset_version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(cache_key) DO UPDATE SET "
    "captured_at = excluded.captured_at, captured_at_epoch_us = excluded.captured_at_epoch_us, "
    "window_uuid = excluded.window_uuid, event_id = excluded.event_id, collector_key = excluded.collector_key, "
    "collector_sequence = excluded.collector_sequence, boot_session_id = excluded.boot_session_id, "
    "observed_at = excluded.observed_at, observed_at_epoch_us = excluded.observed_at_epoch_us, "
    "app_id = excluded.app_id, workspace_id = excluded.workspace_id, display = excluded.display, "
    "width = excluded.width, height = excluded.height, status = excluded.status, "
    "unavailable_reason = excluded.unavailable_reason, policy_snapshot_version = excluded.policy_snapshot_version, "
    "capture_ruleset_version = excluded.capture_ruleset_version";

[[noreturn]] void invalidKey(std::string_view cacheKey) {
  throw ArgumentError("cacheKey", "invalid cache key", std::string(cacheKey));
}

bool isBlank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

bool hasCompleteEventProvenance(const ScreenshotReference& reference) {
  if (isBlank(reference.eventId) || isBlank(reference.collectorKey) || isBlank(reference.bootSessionId)) return false;
  if (isBlank(std::optional<std::string>(reference.windowUuid))) return false;
  if (!reference.collectorSequence || *reference.collectorSequence < 0 || !reference.observedAt) return false;
  return reference.cacheKey == screenshotCacheKeyForEvent(*reference.bootSessionId, *reference.collectorKey,
                                                          *reference.collectorSequence, *reference.eventId);
}

ScreenshotReference referenceFromRow(const sqlite::Row& row) {
  ScreenshotReference reference;
  reference.cacheKey = row.getText("cache_key");
  reference.capturedAt = column::instant(row, "captured_at");
  reference.windowUuid = row.getText("window_uuid");
  reference.eventId = column::optionalText(row, "event_id");
  reference.collectorKey = column::optionalText(row, "collector_key");
  reference.collectorSequence = column::optionalInt(row, "collector_sequence");
  reference.bootSessionId = column::optionalText(row, "boot_session_id");
  if (auto observed = column::optionalText(row, "observed_at")) reference.observedAt = instantFromText(*observed);
  reference.appId = column::optionalText(row, "app_id");
  reference.workspaceId = column::optionalText(row, "workspace_id");
  reference.display = column::optionalText(row, "display");
  reference.width = column::optionalInt(row, "width");
  reference.height = column::optionalInt(row, "height");
  return reference;
}

ScreenshotSideCacheStatus statusOf(const sqlite::Row& row) {
  if (row.isNull("status")) return ScreenshotSideCacheStatus::captured;
  return parseEnumName<ScreenshotSideCacheStatus>(row.getText("status"));
}

}  // namespace

bool isValidScreenshotCacheKey(std::string_view cacheKey) {
  if (cacheKey.empty() || cacheKey.front() == '/') return false;
  if (cacheKey.find('\\') != std::string_view::npos || cacheKey.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = cacheKey.find('/', start);
    std::string_view segment = cacheKey.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileScreenshotCacheBackend::FileScreenshotCacheBackend(std::filesystem::path root, std::string extension)
    : root_(std::move(root)), extension_(std::move(extension)) {}

std::optional<std::filesystem::path> FileScreenshotCacheBackend::pathOf(std::string_view cacheKey) const {
  if (!isValidScreenshotCacheKey(cacheKey)) return std::nullopt;
  return root_ / (std::string(cacheKey) + "." + extension_);
}

std::optional<std::filesystem::path> FileScreenshotCacheBackend::fileOf(std::string_view cacheKey) const {
  auto path = pathOf(cacheKey);
  if (path) ::qv::createPrivateDirectories(path->parent_path());
  return path;
}

void FileScreenshotCacheBackend::write(std::string_view cacheKey, std::string_view bytes) const {
  auto path = fileOf(cacheKey);
  if (!path) invalidKey(cacheKey);
  writeFileAtomically(*path, bytes, 0600);
}

std::optional<std::filesystem::path> FileScreenshotCacheBackend::containedPathOf(std::string_view cacheKey) const {
  auto path = pathOf(cacheKey);
  if (!path) return std::nullopt;
  // A directory of the key may be a symbolic link planted in the tree; only
  // a file whose resolved directory lies inside the resolved root is ours.
  std::error_code error;
  std::filesystem::path root = std::filesystem::canonical(root_, error);
  if (error) return std::nullopt;
  std::filesystem::path parent = std::filesystem::canonical(path->parent_path(), error);
  if (error) return std::nullopt;
  const std::string rootText = root.string();
  const std::string parentText = parent.string();
  if (parentText != rootText && !parentText.starts_with(rootText + "/")) return std::nullopt;
  return parent / path->filename();
}

std::optional<std::string> FileScreenshotCacheBackend::read(std::string_view cacheKey) const {
  auto path = containedPathOf(cacheKey);
  if (!path || !std::filesystem::is_regular_file(*path)) return std::nullopt;
  return readFile(*path);
}

void FileScreenshotCacheBackend::remove(std::string_view cacheKey) const {
  auto path = containedPathOf(cacheKey);
  if (path) std::filesystem::remove(*path);
}

void createScreenshotCacheSchema(sqlite::Connection& db) {
  db.executeScript(kSchema);
  const char* table = "screenshot_cache";
  addColumnIfMissing(db, table, "event_id", "TEXT");
  addColumnIfMissing(db, table, "collector_key", "TEXT");
  addColumnIfMissing(db, table, "collector_sequence", "INTEGER");
  addColumnIfMissing(db, table, "boot_session_id", "TEXT");
  addColumnIfMissing(db, table, "observed_at", "TEXT");
  addColumnIfMissing(db, table, "observed_at_epoch_us", "INTEGER");
  addColumnIfMissing(db, table, "status", "TEXT NOT NULL DEFAULT 'captured'");
  addColumnIfMissing(db, table, "unavailable_reason", "TEXT");
  addColumnIfMissing(db, table, "policy_snapshot_version", "TEXT");
  addColumnIfMissing(db, table, "capture_ruleset_version", "TEXT");
}

ScreenshotSideCacheStore ScreenshotSideCacheStore::file(const std::filesystem::path& indexFile,
                                                        FileScreenshotCacheBackend backend,
                                                        std::chrono::seconds retention) {
  ScreenshotSideCacheStore store(openStorageDatabaseFile(indexFile, kBusyTimeout), std::move(backend), retention);
  initializeStorageSchema(store.db_, createScreenshotCacheSchema);
  return store;
}

void ScreenshotSideCacheStore::close() { db_.close(); }

void ScreenshotSideCacheStore::registerOutcome(const ScreenshotReference& reference,
                                               const std::optional<std::string>& policySnapshotVersion,
                                               ScreenshotSideCacheStatus status,
                                               std::optional<ScreenshotUnavailableReason> unavailableReason) {
  if (!isOpen()) return;
  if (!isValidScreenshotCacheKey(reference.cacheKey)) invalidKey(reference.cacheKey);
  if (status == ScreenshotSideCacheStatus::unavailable) {
    auto existing = db_.queryOne("SELECT status FROM screenshot_cache WHERE cache_key = ?", {reference.cacheKey});
    if (existing && statusOf(*existing) == ScreenshotSideCacheStatus::captured) return;
  }
  std::optional<std::string> reason;
  if (unavailableReason) reason = std::string(enumName(*unavailableReason));
  std::optional<std::string> observedText;
  std::optional<std::int64_t> observedMicros;
  if (reference.observedAt) {
    observedText = instantText(*reference.observedAt);
    observedMicros = reference.observedAt->micros();
  }
  db_.execute(kUpsert, {reference.cacheKey,
                        instantText(reference.capturedAt),
                        reference.capturedAt.micros(),
                        reference.windowUuid,
                        textOrNull(reference.eventId),
                        textOrNull(reference.collectorKey),
                        intOrNull(reference.collectorSequence),
                        textOrNull(reference.bootSessionId),
                        textOrNull(observedText),
                        intOrNull(observedMicros),
                        textOrNull(reference.appId),
                        textOrNull(reference.workspaceId),
                        textOrNull(reference.display),
                        intOrNull(reference.width),
                        intOrNull(reference.height),
                        std::string(enumName(status)),
                        textOrNull(reason),
                        textOrNull(policySnapshotVersion),
                        std::string(kScreenshotCaptureRulesetVersion)});
}

void ScreenshotSideCacheStore::registerCaptured(const ScreenshotReference& reference,
                                                const std::optional<std::string>& policySnapshotVersion) {
  registerOutcome(reference, policySnapshotVersion, ScreenshotSideCacheStatus::captured);
}

void ScreenshotSideCacheStore::registerUnavailable(const ScreenshotReference& reference,
                                                   ScreenshotUnavailableReason reason,
                                                   const std::optional<std::string>& policySnapshotVersion) {
  registerOutcome(reference, policySnapshotVersion, ScreenshotSideCacheStatus::unavailable, reason);
}

void ScreenshotSideCacheStore::put(const ScreenshotReference& reference, std::string_view bytes,
                                   const std::optional<std::string>& policySnapshotVersion) {
  if (!isOpen()) return;
  if (!isValidScreenshotCacheKey(reference.cacheKey)) invalidKey(reference.cacheKey);
  backend_.write(reference.cacheKey, bytes);
  registerCaptured(reference, policySnapshotVersion);
}

std::optional<ScreenshotSideCacheEntry> ScreenshotSideCacheStore::describe(std::string_view cacheKey) {
  if (!isOpen() || !isValidScreenshotCacheKey(cacheKey)) return std::nullopt;
  auto row = db_.queryOne("SELECT * FROM screenshot_cache WHERE cache_key = ?", {std::string(cacheKey)});
  if (!row) return std::nullopt;
  ScreenshotSideCacheEntry entry;
  entry.status = statusOf(*row);
  entry.reference = referenceFromRow(*row);
  if (auto reason = column::optionalText(*row, "unavailable_reason")) {
    entry.unavailableReason = parseEnumName<ScreenshotUnavailableReason>(*reason);
  }
  entry.policySnapshotVersion = column::optionalText(*row, "policy_snapshot_version");
  entry.captureRulesetVersion = column::optionalText(*row, "capture_ruleset_version");
  return entry;
}

std::optional<ScreenshotResolution> ScreenshotSideCacheStore::resolve(std::string_view cacheKey) {
  if (!isOpen() || !isValidScreenshotCacheKey(cacheKey)) return std::nullopt;
  auto row = db_.queryOne("SELECT * FROM screenshot_cache WHERE cache_key = ? AND status = ?",
                          {std::string(cacheKey), std::string("captured")});
  if (!row) return std::nullopt;
  auto bytes = backend_.read(cacheKey);
  if (!bytes) return std::nullopt;
  return ScreenshotResolution{referenceFromRow(*row), std::move(*bytes)};
}

std::vector<ScreenshotReference> ScreenshotSideCacheStore::capturedReferences() {
  std::vector<ScreenshotReference> references;
  if (!isOpen()) return references;
  for (const sqlite::Row& row :
       db_.query("SELECT * FROM screenshot_cache WHERE status = ? ORDER BY captured_at_epoch_us ASC, cache_key ASC",
                 {std::string("captured")})) {
    references.push_back(referenceFromRow(row));
  }
  return references;
}

std::vector<std::string> ScreenshotSideCacheStore::capturedKeys() {
  std::vector<std::string> keys;
  if (!isOpen()) return keys;
  for (const sqlite::Row& row :
       db_.query("SELECT cache_key FROM screenshot_cache WHERE status = ? ORDER BY captured_at_epoch_us ASC, cache_key ASC",
                 {std::string("captured")})) {
    keys.push_back(row.getText("cache_key"));
  }
  return keys;
}

void ScreenshotSideCacheStore::deleteKey(const std::string& cacheKey) {
  backend_.remove(cacheKey);
  db_.execute("DELETE FROM screenshot_cache WHERE cache_key = ?", {cacheKey});
}

void ScreenshotSideCacheStore::remove(std::string_view cacheKey) {
  if (!isOpen() || !isValidScreenshotCacheKey(cacheKey)) return;
  deleteKey(std::string(cacheKey));
}

std::int64_t ScreenshotSideCacheStore::entryCount() {
  if (!isOpen()) return 0;
  return db_.queryOne("SELECT COUNT(*) AS count FROM screenshot_cache")->getInt("count");
}

std::int64_t ScreenshotSideCacheStore::rotate(Instant now) {
  return evictOlderThan(now - std::chrono::duration_cast<Duration>(retention_));
}

std::int64_t ScreenshotSideCacheStore::evictOlderThan(Instant cutoff) {
  if (!isOpen()) return 0;
  auto rows = db_.query("SELECT cache_key FROM screenshot_cache WHERE captured_at_epoch_us < ?", {cutoff.micros()});
  for (const sqlite::Row& row : rows) backend_.remove(row.getText("cache_key"));
  db_.execute("DELETE FROM screenshot_cache WHERE captured_at_epoch_us < ?", {cutoff.micros()});
  // Pictures whose row never got written (a busy index after the file
  // write) leave with the same retention.
  sweepFilesWithoutRow(cutoff);
  return static_cast<std::int64_t>(rows.size());
}

std::int64_t ScreenshotSideCacheStore::sweepFilesWithoutRow(Instant cutoff) {
  std::error_code error;
  if (!std::filesystem::is_directory(backend_.root(), error)) return 0;
  const std::string suffix = "." + backend_.extension();
  // Every open rotates, so this walk runs per frame read: keys are read in
  // one query and paths taken apart as written (the walk follows no links),
  // leaving a stat only for the rare file without a row.
  std::unordered_set<std::string> withRow;
  for (const sqlite::Row& row : db_.query("SELECT cache_key FROM screenshot_cache")) {
    withRow.insert(row.getText("cache_key"));
  }
  std::vector<std::filesystem::path> orphans;
  for (auto it = std::filesystem::recursive_directory_iterator(backend_.root(), error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
    std::string relative = it->path().lexically_relative(backend_.root()).string();
    if (relative.size() <= suffix.size() || !relative.ends_with(suffix)) continue;
    std::string key = relative.substr(0, relative.size() - suffix.size());
    if (!isValidScreenshotCacheKey(key) || withRow.contains(key)) continue;
    struct stat info{};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    Instant modified = Instant::fromSeconds(info.st_mtim.tv_sec) + Duration(info.st_mtim.tv_nsec / 1000);
    if (modified >= cutoff) continue;
    orphans.push_back(it->path());
  }
  std::int64_t removed = 0;
  for (const auto& path : orphans) {
    if (std::filesystem::remove(path, error)) ++removed;
  }
  return removed;
}

ScreenshotSideCacheReconciliationResult ScreenshotSideCacheStore::reconcileProvisionalFrames(
    Instant from, Instant through, std::chrono::microseconds reconciliationGrace,
    const std::set<std::string>& retainedCacheKeys) {
  ScreenshotSideCacheReconciliationResult result;
  if (!isOpen()) return result;
  if (reconciliationGrace.count() < 0) {
    throw ArgumentError("reconciliationGrace", "must not be negative", std::to_string(reconciliationGrace.count()));
  }
  if (through < from) return result;
  const Instant cutoff = through - reconciliationGrace;
  auto rows = db_.query("SELECT * FROM screenshot_cache ORDER BY observed_at_epoch_us ASC, cache_key ASC");
  result.examined = static_cast<std::int64_t>(rows.size());
  for (const sqlite::Row& row : rows) {
    const std::string key = row.getText("cache_key");
    if (retainedCacheKeys.contains(key)) {
      ++result.retained;
      continue;
    }
    ScreenshotReference reference = referenceFromRow(row);
    bool eligible = hasCompleteEventProvenance(reference) && *reference.observedAt >= from &&
                    *reference.observedAt <= through && *reference.observedAt <= cutoff;
    if (!eligible) {
      ++result.ineligible;
      continue;
    }
    try {
      deleteKey(key);
      ++result.deleted;
    } catch (const std::exception&) {
      ++result.failed;
    }
  }
  result.deleted += sweepFilesWithoutRow(cutoff);
  return result;
}

}  // namespace qv::tracking
