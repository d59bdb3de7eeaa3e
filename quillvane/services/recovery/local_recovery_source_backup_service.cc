#include "quillvane/services/recovery/local_recovery_source_backup_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/async/background.h"
#include "base/fs/atomic_file.h"
#include "base/fs/private_paths.h"
#include "base/ids/sha256.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/backup/validate_profile_backup_boundary.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"

namespace qv::recovery {

namespace fs = std::filesystem;
using recovery_hold::LocalRecoveryBlockerReason;
using recovery_hold::LocalRecoveryPendingInspection;
using recovery_hold::LocalRecoveryPendingState;
using recovery_hold::LocalRecoverySourceSnapshot;

namespace {

using RowJson = nlohmann::json;

// A backup is the whole profile; anything larger is not one of ours.
constexpr std::size_t kMaxReplicaBytes = std::size_t(1) << 30;

constexpr char kHistoryColumns[] =
    "SELECT id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, is_deleted, hlc, "
    "node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id, is_billable "
    "FROM epochs WHERE visibility = 'private' ORDER BY id ASC";
constexpr char kSystemUsers[] = "SELECT id FROM users WHERE type = 'system' AND is_deleted = 0 ORDER BY id ASC";

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// The replica as a canonical path when it is a regular file (not a link)
// directly in the backups directory; none otherwise, so that a path from
// storage can never make us read or delete anything else.
std::optional<fs::path> confinedReplica(const std::string& location, const fs::path& backupsDirectory) {
  const fs::path given(location);
  if (!given.is_absolute()) return std::nullopt;
  struct stat info {};
  if (::lstat(given.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(given, error);
  if (error) return std::nullopt;
  const fs::path directory = fs::canonical(backupsDirectory, error);
  if (error || canonical.parent_path() != directory) return std::nullopt;
  return canonical;
}

// A lower-case UUID of versions 1 to 5.
bool isBackupIdForm(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] >= '1' && id[14] <= '5' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

bool existsAt(const std::string& location) {
  struct stat info {};
  return ::lstat(location.c_str(), &info) == 0;
}

struct ReplicaSearch {
  std::vector<std::string> locations;
  std::string expectedSha256;
  std::string profileId;
  fs::path backupsDirectory;
  backup::SecretText passphrase;
};

struct OpenedReplica {
  std::string artifactSha256;
  backup::DesktopStateBackupPayload payload;
};

// Off the loop: the first replica that is ours, unchanged, decrypts and
// belongs to the profile. Every failure of one replica only skips it.
std::optional<OpenedReplica> openFirstVerifiedReplica(const ReplicaSearch& search) {
  const backup::DesktopStateBackupCodec codec;
  for (const std::string& location : search.locations) {
    try {
      const std::optional<fs::path> replica = confinedReplica(location, search.backupsDirectory);
      if (!replica) continue;
      const std::string bytes = readRegularFile(*replica, kMaxReplicaBytes);
      const std::string digest = sha256Hex(bytes);
      if (digest != search.expectedSha256) continue;
      backup::DesktopStateBackupPayload payload = codec.decrypt(bytes, search.passphrase);
      backup::validateProfileBackupBoundary(payload, search.profileId);
      return OpenedReplica{digest, std::move(payload)};
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string lastComponent(const std::string& relativePath) {
  const auto slash = relativePath.rfind('/');
  return slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
}

// The one entry of the entry database, refused beside a companion file.
const backup::BackupFileEntry& entryDatabaseOf(const backup::DesktopStateBackupPayload& payload,
                                               const std::string& fileName) {
  const backup::BackupFileEntry* found = nullptr;
  int matches = 0;
  bool companion = false;
  for (const backup::BackupFileEntry& entry : payload.files) {
    const std::string name = lastComponent(entry.relativePath);
    if (name == fileName) {
      ++matches;
      found = &entry;
    }
    if (name == fileName + "-wal" || name == fileName + "-shm") companion = true;
  }
  if (matches != 1 || companion) fail(kSourceSnapshotDatabaseUnavailable);
  return *found;
}

RowJson jsonOf(const sql::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}


// Writes the plaintext copy as a new 0600 file, never through a link.
void writePrivateCopy(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("Could not create the copy", file, std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("Could not write the copy", file, std::error_code(error, std::generic_category()));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

struct CopyRequest {
  std::string entryBase64;
  std::string fileName;
  fs::path temporaryRoot;
  std::string prefix;
  std::string principal;
  bool withSystemUsers = false;
};

}  // namespace

struct LocalRecoverySourceBackupService::Opened {
  LocalRecoveryBackupVerification verification;
  backup::DesktopStateBackupPayload payload;
};

struct LocalRecoverySourceBackupService::BackedUpRows {
  LocalRecoveryBackupVerification verification;
  std::vector<RowJson> historyRows;
  std::vector<std::string> systemUserIds;
  std::string checkpointDigest;
};

namespace {

// Off the loop: the plaintext copy, its reads and the checkpoint, with the
// copy gone before this returns or throws.
struct CopyReadings {
  std::vector<RowJson> historyRows;
  std::vector<std::string> systemUserIds;
  std::string checkpointDigest;
};

CopyReadings readPrivateCopy(const CopyRequest& request) {
  std::string bytes = schema::base64Decode(request.entryBase64);
  CopyReadings readings;
  {
    PrivateTemporaryDirectory directory(request.temporaryRoot, request.prefix);
    const fs::path copy = directory.path() / request.fileName;
    writePrivateCopy(copy, bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenOptions::Mode::readOnly;
    sqlite::Connection connection = sqlite::Connection::open(copy, options);
    try {
      for (const sqlite::Row& row : connection.query(kHistoryColumns)) {
        RowJson object = RowJson::object();
        for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOf(row.values()[i]);
        readings.historyRows.push_back(std::move(object));
      }
      if (request.withSystemUsers) {
        for (const sqlite::Row& row : connection.query(kSystemUsers)) {
          const RowJson id = jsonOf(row.values()[0]);
          if (id.is_string()) readings.systemUserIds.push_back(id.get<std::string>());
        }
      }
    } catch (...) {
      connection.close();
      throw;
    }
    connection.close();
  }
  readings.checkpointDigest =
      PersonalHistoryCheckpointCalculator::calculateFromRows(request.principal, readings.historyRows).digest;
  return readings;
}

}  // namespace

nlohmann::ordered_json PersonalRecoverySourcePackageBinding::toJson() const {
  return {{"contract", "personal_recovery_source_package_binding.v1"},
          {"backup_id", backupId},
          {"artifact_sha256", artifactSha256},
          {"source_history_checkpoint", sourceHistoryCheckpoint},
          {"alias_set", aliasSet}};
}

LocalRecoverySourceBackupService::LocalRecoverySourceBackupService(
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore, fs::path backupsDirectory,
    fs::path temporaryDirectory)
    : hold_(std::move(holdStore)),
      backups_directory_(std::move(backupsDirectory)),
      temporary_directory_(std::move(temporaryDirectory)) {}

fs::path LocalRecoverySourceBackupService::temporaryRoot() const {
  return temporary_directory_.empty() ? fs::temp_directory_path() : temporary_directory_;
}

Task<LocalRecoverySourceBackupService::Opened> LocalRecoverySourceBackupService::openAfterRestart() {
  const LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  if (inspection.reason != LocalRecoveryBlockerReason::pending || !inspection.state) {
    throw LocalRecoveryPendingException(inspection.safeMessage());
  }
  const LocalRecoveryPendingState& state = *inspection.state;
  if (!state.sourcePreRekey || !state.sourcePreRekey->verifiedReadable) fail(kSourceSnapshotCapabilityUnavailable);
  const LocalRecoverySourceSnapshot& snapshot = *state.sourcePreRekey;
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle = co_await hold_->readPendingBundleForRecovery(state.operationId);
  if (!bundle.backupUnlockSecret) fail(kBackupUnlockCapabilityUnavailable);

  ReplicaSearch search;
  {
    const crypto::ByteView secret = bundle.backupUnlockSecret->bytes();
    std::vector<std::uint8_t> raw(secret.begin(), secret.end());
    std::string code = FilesystemKeyStore::formatRecoveryCode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    search.passphrase = backup::SecretText(code.data(), code.size());
    OPENSSL_cleanse(code.data(), code.size());
  }
  search.locations = snapshot.replicaLocations;
  search.expectedSha256 = snapshot.artifactSha256;
  search.profileId = state.profileId;
  search.backupsDirectory = backups_directory_;
  auto open = [search = std::move(search)]() { return openFirstVerifiedReplica(search); };
  std::optional<OpenedReplica> opened = co_await runInBackground(std::move(open));
  if (!opened) fail(kNoVerifiedReadableReplica);
  co_return Opened{LocalRecoveryBackupVerification{snapshot.backupId, opened->artifactSha256},
                   std::move(opened->payload)};
}

Task<LocalRecoverySourceBackupService::BackedUpRows> LocalRecoverySourceBackupService::reopenEntryDatabase(
    std::string canonicalPrincipalId, const fs::path& databasePath, std::string temporaryPrefix,
    bool withSystemUsers) {
  Opened opened = co_await openAfterRestart();
  const std::string fileName = databasePath.filename().string();
  CopyRequest request;
  request.entryBase64 = entryDatabaseOf(opened.payload, fileName).bytesBase64;
  request.fileName = fileName;
  request.temporaryRoot = temporaryRoot();
  request.prefix = std::move(temporaryPrefix);
  request.principal = std::move(canonicalPrincipalId);
  request.withSystemUsers = withSystemUsers;
  // The decrypted payload goes before the wait: only the one entry is needed.
  opened.payload = backup::DesktopStateBackupPayload();
  auto read = [request = std::move(request)]() { return readPrivateCopy(request); };
  CopyReadings readings = co_await runInBackground(std::move(read));
  co_return BackedUpRows{opened.verification, std::move(readings.historyRows), std::move(readings.systemUserIds),
                         std::move(readings.checkpointDigest)};
}

// The rows count as verified only against the hold as it stands now.
Task<void> LocalRecoverySourceBackupService::requireVerifiedRows(const LocalRecoveryBackupVerification& verification,
                                                                 const std::string& digest) {
  const LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  const bool verified = inspection.state && inspection.state->sourcePreRekey &&
                        inspection.state->sourcePreRekey->backupId == verification.backupId &&
                        inspection.state->sourcePreRekey->artifactSha256 == verification.artifactSha256 &&
                        digest == inspection.state->sourceHistoryCheckpoint &&
                        digest == inspection.state->sourcePreRekey->sourceHistoryCheckpoint;
  if (!verified) fail(kSourceCheckpointDidNotVerify);
}

Task<LocalRecoverySourceHistory> LocalRecoverySourceBackupService::readPersonalHistoryAfterRestart(
    std::string canonicalPrincipalId, fs::path databasePath) {
  BackedUpRows rows =
      co_await reopenEntryDatabase(canonicalPrincipalId, databasePath, kSourceHistoryTemporaryPrefix, false);
  LocalRecoverySourceHistory history;
  history.verification = rows.verification;
  for (const RowJson& row : rows.historyRows) {
    history.records.push_back(PersonalEncryptedHistoryRecord::fromLocalRow(row, canonicalPrincipalId));
  }
  co_await requireVerifiedRows(rows.verification, rows.checkpointDigest);
  co_return history;
}

Task<LocalIdentityOwnershipEvidence> LocalRecoverySourceBackupService::readIdentityOwnershipEvidenceAfterRestart(
    std::string canonicalPrincipalId, fs::path databasePath) {
  const std::string principal = trimmed(canonicalPrincipalId);
  if (principal.empty()) fail("Canonical principal is unavailable.");
  BackedUpRows rows = co_await reopenEntryDatabase(principal, databasePath, kSourceIdentityTemporaryPrefix, true);
  for (const RowJson& row : rows.historyRows) PersonalEncryptedHistoryRecord::fromLocalRow(row, principal);
  co_await requireVerifiedRows(rows.verification, rows.checkpointDigest);
  std::vector<std::string> history;
  for (const RowJson& row : rows.historyRows) {
    const auto workspace = row.find("workspace_id");
    const bool unscoped = workspace == row.end() || workspace->is_null() ||
                          (workspace->is_string() && workspace->get_ref<const std::string&>().empty());
    const auto owner = row.find("user_id");
    if (!unscoped || owner == row.end() || !owner->is_string()) continue;
    if (isBlank(owner->get<std::string>())) continue;
    history.push_back(owner->get<std::string>());
  }
  co_return LocalIdentityOwnershipEvidence::fromAliasIds(std::move(rows.systemUserIds), std::move(history));
}

Task<PersonalRecoverySourcePackageBinding> LocalRecoverySourceBackupService::buildSourcePackageBindingAfterRestart(
    std::string canonicalPrincipalId, fs::path databasePath) {
  const LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  if (inspection.reason != LocalRecoveryBlockerReason::pending || !inspection.state ||
      !inspection.state->sourcePreRekey) {
    fail(kSourcePackageUnavailable);
  }
  const LocalRecoveryPendingState state = *inspection.state;
  const LocalRecoverySourceSnapshot& snapshot = *state.sourcePreRekey;
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle = co_await hold_->readPendingBundleForRecovery(state.operationId);
  // The same file named twice, also through "." or "..", is one replica.
  std::set<std::string> distinct;
  for (const std::string& location : snapshot.replicaLocations) {
    distinct.insert(fs::path(location).lexically_normal().string());
  }
  const bool wellFormed = isBackupIdForm(snapshot.backupId) &&
                          isRecoveryDigest(RowJson(snapshot.artifactSha256)) &&
                          isRecoveryDigest(RowJson(snapshot.sourceHistoryCheckpoint)) &&
                          snapshot.sourceHistoryCheckpoint == state.sourceHistoryCheckpoint &&
                          !snapshot.replicaLocations.empty() && distinct.size() == snapshot.replicaLocations.size() &&
                          snapshot.verifiedReadable && bundle.operationId == state.operationId &&
                          bundle.sourceUmkKeyId == state.sourceUmkKeyId && bundle.profileId == state.profileId &&
                          bundle.sourceUmk.size() == 32;
  if (!wellFormed) fail(kSourcePackageMalformed);
  const LocalRecoverySourceHistory history =
      co_await readPersonalHistoryAfterRestart(canonicalPrincipalId, databasePath);
  const LocalIdentityOwnershipEvidence evidence =
      co_await readIdentityOwnershipEvidenceAfterRestart(canonicalPrincipalId, databasePath);
  const std::vector<std::string> aliases = evidence.nominatedAliasIds();
  if (history.verification.backupId != snapshot.backupId ||
      history.verification.artifactSha256 != snapshot.artifactSha256 || aliases.empty()) {
    fail(kSourcePackageDidNotVerify);
  }
  co_return PersonalRecoverySourcePackageBinding{snapshot.backupId, snapshot.artifactSha256,
                                                 snapshot.sourceHistoryCheckpoint, aliases};
}

Task<void> LocalRecoverySourceBackupService::removeVerifiedReplicasAfterCompletion(LocalRecoverySourceSnapshot snapshot) {
  auto remove = [snapshot = std::move(snapshot), directory = backups_directory_]() {
    std::vector<fs::path> found;
    for (const std::string& location : snapshot.replicaLocations) {
      if (!existsAt(location)) continue;
      const std::optional<fs::path> replica = confinedReplica(location, directory);
      if (!replica) fail(kBackupOutsideBackupsDirectory);
      if (sha256Hex(readRegularFile(*replica, kMaxReplicaBytes)) != snapshot.artifactSha256) {
        fail(kBackupChangedBeforeCleanup);
      }
      found.push_back(*replica);
    }
    for (const fs::path& replica : found) {
      std::error_code ignored;
      fs::remove(replica, ignored);
    }
    for (const std::string& location : snapshot.replicaLocations) {
      if (existsAt(location)) {
        throw fs::filesystem_error(kBackupCleanupIncomplete, std::error_code(EIO, std::generic_category()));
      }
    }
  };
  co_await runInBackground(std::move(remove));
}

}  // namespace qv::recovery
