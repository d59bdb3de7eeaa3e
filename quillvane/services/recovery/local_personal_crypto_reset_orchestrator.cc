#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "base/async/background.h"
#include "base/fs/atomic_file.h"
#include "base/fs/private_paths.h"
#include "base/ids/sha256.h"
#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "base/time/iso8601.h"
#include "quillvane/local_meta_db/dek_prefetch_queue_dao.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/local_meta_db/wrap_cursor_dao.h"
#include "quillvane/services/backup/collect_app_local_files.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/backup/desktop_state_backup_payload.h"
#include "quillvane/services/backup/validate_profile_backup_boundary.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/protected_rows.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/preference_value.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::recovery {

namespace fs = std::filesystem;
using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingState;
using recovery_hold::LocalRecoveryPriorSyncConfiguration;
using recovery_hold::LocalRecoverySourceSnapshot;
using schema::EpochEntity;

namespace {

constexpr char kTag[] = "[Local Personal Re-key] ";
constexpr char kCommittedState[] = "local_history_committed";
// A directory younger than this may belong to a step running in another
// process of this user, so the sweep leaves it.
constexpr auto kStaleTemporaryAge = std::chrono::minutes(10);

void cleanse(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipeEntity(EpochEntity& epoch) {
  cleanse(epoch.title);
  cleanse(epoch.body);
  cleanse(epoch.category);
  if (epoch.projectKey) cleanse(*epoch.projectKey);
  if (epoch.projectKeyCanonical) cleanse(*epoch.projectKeyCanonical);
}

// Epochs whose texts are cleansed when they go, on every path.
struct WipedEntities {
  std::vector<EpochEntity> rows;
  WipedEntities() = default;
  WipedEntities(WipedEntities&&) noexcept = default;
  WipedEntities& operator=(WipedEntities&&) noexcept = default;
  WipedEntities(const WipedEntities&) = delete;
  WipedEntities& operator=(const WipedEntities&) = delete;
  ~WipedEntities() {
    for (EpochEntity& row : rows) wipeEntity(row);
  }
};

std::vector<std::string> sortedUnique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string statusName(crypto::DekResolutionStatus status) {
  const std::string text = crypto::toString(status);
  const std::size_t dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

bool sameRecord(const EpochEntity& a, const EpochEntity& b) {
  return a.id == b.id && a.start == b.start && a.end == b.end && a.title == b.title && a.body == b.body &&
         a.category == b.category && a.userId == b.userId && a.isEncrypted == b.isEncrypted &&
         a.encryptedPayload == b.encryptedPayload && a.dekId == b.dekId && a.payloadHash == b.payloadHash &&
         a.visibility == b.visibility && a.workspaceId == b.workspaceId && a.isBillable == b.isBillable;
}

std::string backupFileName(Instant now) {
  std::string stamp = formatIso8601Utc(now);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return "before-personal-rekey-" + stamp + ".qvbackup";
}

std::string relativeTo(const fs::path& file, const fs::path& directory) {
  return file.lexically_relative(directory).generic_string();
}

std::vector<std::string> backupNotes() {
  return {"Created automatically before a local personal re-key.",
          "The new Access Code is also the backup passphrase.",
          "Team records and Team Access were not changed by the re-key.",
          "SQLite files are consistent live snapshots without WAL/SHM files."};
}

// The profile's files without its two databases and their companions, and
// the databases' consistent copies in their place, sorted by path.
std::vector<backup::BackupFileEntry> backupFilesOf(backup::CollectedFiles profileFiles,
                                                   backup::CollectedFiles databaseCopies,
                                                   const fs::path& profileDirectory, const fs::path& entryDatabase,
                                                   const fs::path& metaDatabase) {
  std::set<std::string> excluded;
  const std::vector<std::string> suffixes = {"", "-wal", "-shm", "-journal"};
  for (const fs::path& database : {entryDatabase, metaDatabase}) {
    const std::string relative = relativeTo(fs::absolute(database), profileDirectory);
    for (const std::string& suffix : suffixes) excluded.insert(relative + suffix);
  }
  std::vector<backup::BackupFileEntry> files;
  for (backup::BackupFileEntry& entry : profileFiles.entries) {
    if (!excluded.contains(entry.relativePath)) files.push_back(std::move(entry));
  }
  for (backup::BackupFileEntry& entry : databaseCopies.entries) {
    const fs::path& original = entry.relativePath == entryDatabase.filename().string() ? entryDatabase : metaDatabase;
    entry.relativePath = relativeTo(fs::absolute(original), profileDirectory);
    files.push_back(std::move(entry));
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return compareUtf16(a.relativePath, b.relativePath) < 0; });
  return files;
}


}  // namespace

// --- Secrets of one preparation

struct LocalPersonalRekeySecrets {
  crypto::SecretKey accessCodeBytes;
  crypto::SecretText accessCode;
  std::vector<EpochEntity> plaintextPersonalRecords;
  std::vector<EpochEntity> personalRecords;
  keys::ResolvedKey sourceUmk;
  std::vector<std::pair<std::string, crypto::SecretKey>> sourceRecordDeks;
  bool wiped = false;

  void wipe() {
    wiped = true;
    accessCodeBytes = crypto::SecretKey();
    accessCode = crypto::SecretText();
    for (EpochEntity& epoch : plaintextPersonalRecords) wipeEntity(epoch);
    for (EpochEntity& epoch : personalRecords) wipeEntity(epoch);
    plaintextPersonalRecords.clear();
    personalRecords.clear();
    sourceUmk = keys::ResolvedKey();
    sourceRecordDeks.clear();
  }
  ~LocalPersonalRekeySecrets() { wipe(); }
};

const std::string& LocalPersonalRekeyPreparation::backupPath() const {
  static const std::string none;
  return snapshot_.replicaLocations.empty() ? none : snapshot_.replicaLocations.front();
}

std::vector<std::string> LocalPersonalRekeyPreparation::sourceRecordDekIds() const {
  return sortedUnique(sourceRecordDekIds_);
}

crypto::SecretText LocalPersonalRekeyPreparation::accessCode() const {
  return secrets_ ? secrets_->accessCode : crypto::SecretText();
}

const std::vector<schema::EpochEntity>& LocalPersonalRekeyPreparation::personalRecords() const {
  static const std::vector<schema::EpochEntity> none;
  return secrets_ ? secrets_->personalRecords : none;
}

bool LocalPersonalRekeyPreparation::isLive() const { return secrets_ && !secrets_->wiped; }

// --- The orchestrator

struct LocalPersonalCryptoResetOrchestrator::PreparedRecords {
  std::vector<EpochEntity> personal;
  std::vector<EpochEntity> plaintext;
  std::int64_t teamCount = 0;
  std::vector<std::pair<std::string, crypto::SecretKey>> deks;
};

LocalPersonalCryptoResetOrchestrator::LocalPersonalCryptoResetOrchestrator(LocalPersonalCryptoResetCollaborators with)
    : with_(std::move(with)),
      random_(with_.random ? *with_.random : crypto::SecureRandom::instance()),
      clock_(with_.clock ? *with_.clock : SystemClock::instance()) {}

LocalPersonalCryptoResetOrchestrator::~LocalPersonalCryptoResetOrchestrator() {
  if (live_) live_->wipe();
}

fs::path LocalPersonalCryptoResetOrchestrator::temporaryRoot() const {
  return with_.temporaryDirectory.empty() ? fs::temp_directory_path() : with_.temporaryDirectory;
}

crypto::SecretKey LocalPersonalCryptoResetOrchestrator::randomKey() {
  crypto::SecretBytes bytes(32);
  random_.fill(std::span<std::uint8_t>(bytes.data(), bytes.size()));
  return crypto::SecretKey(std::move(bytes));
}

void LocalPersonalCryptoResetOrchestrator::requireAuthenticated() const {
  if (!with_.isAuthenticated || !with_.isAuthenticated()) throw crypto::StateError(kRekeyRequiresAuthenticatedProfile);
}

Task<void> LocalPersonalCryptoResetOrchestrator::requireNoPendingRecovery() const {
  if (!with_.holdStore) throw crypto::StateError(kRecoveryPendingStorageUnavailable);
  co_await with_.holdStore->assertNoPendingRecovery();
}

std::string LocalPersonalCryptoResetOrchestrator::requirePrincipal() const {
  std::string principal = with_.canonicalPrincipalId;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!principal.empty() && blank(principal.back())) principal.pop_back();
  std::size_t first = 0;
  while (first < principal.size() && blank(principal[first])) ++first;
  principal.erase(0, first);
  if (principal.empty()) throw crypto::StateError(kCanonicalPrincipalRequired);
  return principal;
}

Task<std::vector<std::string>> LocalPersonalCryptoResetOrchestrator::localPersonalContentKeyIds() {
  const std::vector<schema::ContentKey> keys = co_await with_.database->contentKeyDao().getLocalPersonalContentKeys();
  std::vector<std::string> ids;
  for (const schema::ContentKey& key : keys) ids.push_back(key.id);
  co_return ids;
}

Task<LocalPersonalCryptoResetOrchestrator::PreparedRecords> LocalPersonalCryptoResetOrchestrator::readAndOpenRecords() {
  PreparedRecords records;
  const std::vector<schema::Epoch> rows = co_await with_.database->epochsDao().getEpochsIncludingDeleted();
  for (const schema::Epoch& row : rows) {
    EpochEntity entity = schema::EpochsDao::toEntity(row);
    if (entity.visibility == "team") ++records.teamCount;
    if (entity.visibility != "private") continue;
    records.personal.push_back(std::move(entity));
  }
  for (const EpochEntity& record : records.personal) {
    if (!record.isEncrypted) {
      records.plaintext.push_back(record);
      continue;
    }
    const std::string id = record.id.value_or("");
    crypto::DekResolutionResult resolved = co_await with_.keyManager->resolveDekForEpoch(record, true);
    if (resolved.status != crypto::DekResolutionStatus::ok || !resolved.key) {
      throw crypto::StateError("Personal record " + id + " cannot be decrypted (" + statusName(resolved.status) +
                               "). No local state was changed.");
    }
    if (!record.dekId || record.dekId->empty()) {
      throw crypto::StateError("Personal record " + id + " has incomplete local key metadata. No local state was changed.");
    }
    const bool known = std::any_of(records.deks.begin(), records.deks.end(),
                                   [&](const auto& entry) { return entry.first == *record.dekId; });
    if (!known) records.deks.emplace_back(*record.dekId, *resolved.key);
    records.plaintext.push_back(co_await with_.privacyService->decryptWithResolvedKey(record, *resolved.key));
  }
  co_return records;
}

Task<LocalPersonalRekeyPreparation> LocalPersonalCryptoResetOrchestrator::preparePersonalRekey() {
  requireAuthenticated();
  co_await requireNoPendingRecovery();
  const std::string principal = requirePrincipal();
  const PersonalHistoryCheckpoint checkpoint = co_await PersonalHistoryCheckpointCalculator::calculate(principal, *with_.database);

  std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk();
  if (!umk) throw crypto::StateError(kPersonalAccessNotUnlocked);

  auto secrets = std::make_shared<LocalPersonalRekeySecrets>();
  PreparedRecords records = co_await readAndOpenRecords();

  const std::vector<std::string> contentKeys = co_await localPersonalContentKeyIds();
  const std::vector<std::string> dekIds = sortedUnique(contentKeys);
  if (dekIds.empty()) throw crypto::StateError(kKeyAuthorityIncomplete);
  for (const auto& [dekId, key] : records.deks) {
    if (!std::binary_search(dekIds.begin(), dekIds.end(), dekId,
                            [](const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; })) {
      throw crypto::StateError(kKeyAuthorityIncomplete);
    }
  }
  const std::string activeDekId = contentKeys.front();
  const crypto::DekResolutionResult active = co_await with_.keyManager->resolvePersonalDekById(activeDekId);
  if (active.status != crypto::DekResolutionStatus::ok || !active.key) throw crypto::StateError(kActiveKeyUnavailable);
  const bool activeKnown = std::any_of(records.deks.begin(), records.deks.end(),
                                       [&](const auto& entry) { return entry.first == activeDekId; });
  if (!activeKnown) records.deks.emplace_back(activeDekId, *active.key);
  // The staging later wraps every source DEK the server holds under the
  // candidate UMK, so a key no record uses any more (an older DEK) is kept
  // too while it still opens here; without it the recovery could never stage.
  for (const std::string& dekId : dekIds) {
    const bool kept = std::any_of(records.deks.begin(), records.deks.end(),
                                  [&](const auto& entry) { return entry.first == dekId; });
    if (kept) continue;
    const crypto::DekResolutionResult spare = co_await with_.keyManager->resolvePersonalDekById(dekId);
    if (spare.status == crypto::DekResolutionStatus::ok && spare.key) records.deks.emplace_back(dekId, *spare.key);
  }

  secrets->accessCodeBytes = randomKey();
  {
    std::vector<std::uint8_t> raw(secrets->accessCodeBytes.bytes().begin(), secrets->accessCodeBytes.bytes().end());
    std::string code = FilesystemKeyStore::formatRecoveryCode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    secrets->accessCode = crypto::SecretText(std::move(code));
  }

  LocalRecoverySourceSnapshot snapshot = co_await createVerifiedBackup(secrets->accessCode, checkpoint.digest);

  LocalPersonalRekeyPreparation preparation;
  preparation.snapshot_ = std::move(snapshot);
  preparation.personalRecordCount_ = static_cast<std::int64_t>(records.personal.size());
  preparation.teamRecordCount_ = records.teamCount;
  preparation.sourceUmkKeyId_ = umk->keyId;
  preparation.sourcePersonalDekIds_ = dekIds;
  preparation.activePersonalDekId_ = activeDekId;
  for (const auto& [dekId, key] : records.deks) preparation.sourceRecordDekIds_.push_back(dekId);
  preparation.sourceHistoryCheckpoint_ = checkpoint.digest;
  secrets->personalRecords = std::move(records.personal);
  secrets->plaintextPersonalRecords = std::move(records.plaintext);
  secrets->sourceUmk = std::move(*umk);
  secrets->sourceRecordDeks = std::move(records.deks);
  preparation.secrets_ = secrets;

  if (live_) live_->wipe();
  live_ = secrets;
  co_return preparation;
}

Task<LocalRecoverySourceSnapshot> LocalPersonalCryptoResetOrchestrator::createVerifiedBackup(
    const crypto::SecretText& accessCode, const std::string& checkpoint) {
  if (!with_.profileSecureStorage) throw crypto::StateError(kBackupUnavailable);
  const fs::path profileDirectory = fs::absolute(with_.profileDirectory);
  const std::string profileId = profileDirectory.filename().string();
  const Instant now = clock_.now();
  const fs::path backupsDirectory = profileDirectory.parent_path().parent_path() / "backups";
  const fs::path backupFile = backupsDirectory / backupFileName(now);
  nlohmann::ordered_json preferences = nlohmann::ordered_json::object();
  if (with_.preferences) {
    for (const auto& [key, value] : with_.preferences->values()) {
      if (!ProfileStorageInventory::isPreferenceBoundToProfile(key, profileId)) continue;
      preferences[key] = nlohmann::ordered_json::parse(preferenceValueToJson(value).dump());
    }
  }

  std::string envelope;
  {
    const std::string prefix = kRekeyBackupTemporaryPrefix;
    PrivateTemporaryDirectory copies(temporaryRoot(), prefix, [logger = with_.logger] {
      if (logger) logger->warning(std::string(kTag) + "Could not remove temporary backup files");
    });
    const fs::path entryCopy = copies.path() / with_.entryDatabasePath.filename();
    const fs::path metaCopy = copies.path() / with_.metaDatabasePath.filename();
    // Created 0600 before SQLite writes into them.
    createPrivateFileIfMissing(entryCopy);
    createPrivateFileIfMissing(metaCopy);
    // The target is a bound parameter: a path is never part of the SQL text.
    const std::string vacuum = "VACUUM INTO ?1";
    sqlite::Args entryTarget{entryCopy.string()};
    sqlite::Args metaTarget{metaCopy.string()};
    co_await with_.database->connection().customStatement(vacuum, std::move(entryTarget));
    co_await with_.metaDatabase->database().customStatement(vacuum, std::move(metaTarget));

    backup::DesktopStateBackupPayload payload;
    payload.createdAtUtc = formatIso8601Utc(now);
    payload.profileId = profileId;
    payload.appLocalDir = profileDirectory.string();
    backup::CollectedFiles profileFiles = co_await backup::collectAppLocalFiles(profileDirectory);
    backup::CollectedFiles databaseCopies = co_await backup::collectAppLocalFiles(copies.path());
    payload.files = backupFilesOf(std::move(profileFiles), std::move(databaseCopies), profileDirectory,
                                  with_.entryDatabasePath, with_.metaDatabasePath);
    for (const auto& [key, value] : co_await with_.profileSecureStorage->readAll()) {
      payload.secureStorage.emplace(backup::SecretText(key.data(), key.size()),
                                    backup::SecretText(value.data(), value.size()));
    }
    payload.preferences = std::move(preferences);
    payload.notes = backupNotes();
    const backup::DesktopStateBackupCodec codec(random_);
    backup::SecretText passphrase(accessCode.view());
    envelope = co_await codec.encryptInBackground(std::move(passphrase), std::move(payload));
  }

  auto writeAndReadBack = [backupsDirectory, backupFile, envelope = std::move(envelope)]() {
    createPrivateDirectories(backupsDirectory);
    writeFileAtomicallyNoReplace(backupFile, envelope, 0600);
    return readRegularFile(backupFile, envelope.size());
  };
  std::string written = co_await runInBackground(std::move(writeAndReadBack));
  const backup::DesktopStateBackupCodec codec(random_);
  backup::SecretText passphrase(accessCode.view());
  const backup::DesktopStateBackupPayload readBack = co_await codec.decryptInBackground(written, std::move(passphrase));
  backup::validateProfileBackupBoundary(readBack, with_.holdStore->profileId());

  LocalRecoverySourceSnapshot snapshot;
  snapshot.backupId = generateUuidV4();
  snapshot.sourceHistoryCheckpoint = checkpoint;
  snapshot.artifactSha256 = sha256Hex(written);
  snapshot.replicaLocations = {backupFile.string()};
  snapshot.verifiedReadable = true;
  co_return snapshot;
}

// --- Completion

Task<void> LocalPersonalCryptoResetOrchestrator::requireCurrent(const LocalPersonalRekeyPreparation& preparation,
                                                                bool withSourceAuthority) {
  if (!preparation.isLive()) throw crypto::StateError(kPersonalRecordsChanged);
  const LocalPersonalRekeySecrets& secrets = *preparation.secrets_;
  if (withSourceAuthority) {
    const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk();
    const bool sameUmk = umk && umk->keyId == secrets.sourceUmk.keyId && umk->key == secrets.sourceUmk.key;
    std::vector<std::string> ids = sortedUnique(co_await localPersonalContentKeyIds());
    if (!sameUmk || ids != preparation.sourcePersonalDekIds_) throw crypto::StateError(kKeyAuthorityChanged);
  }
  const std::string principal = requirePrincipal();
  const std::vector<schema::Epoch> rows = co_await with_.database->epochsDao().getEpochsIncludingDeleted();
  std::map<std::string, const EpochEntity*> prepared;
  for (const EpochEntity& record : secrets.personalRecords) prepared.emplace(record.id.value_or(""), &record);
  std::vector<EpochEntity> current;
  for (const schema::Epoch& row : rows) {
    EpochEntity entity = schema::EpochsDao::toEntity(row);
    if (entity.visibility == "private") current.push_back(std::move(entity));
  }
  const PersonalHistoryCheckpoint checkpoint = co_await PersonalHistoryCheckpointCalculator::calculate(principal, *with_.database);
  bool same = checkpoint.digest == preparation.sourceHistoryCheckpoint_ && current.size() == prepared.size();
  for (std::size_t i = 0; same && i < current.size(); ++i) {
    const auto found = prepared.find(current[i].id.value_or(""));
    same = found != prepared.end() && sameRecord(current[i], *found->second);
  }
  if (!same) throw crypto::StateError(kPersonalRecordsChanged);
}

Task<LocalRecoveryPriorSyncConfiguration> LocalPersonalCryptoResetOrchestrator::recordPriorSyncConfiguration() {
  LocalRecoveryPriorSyncConfiguration prior;
  prior.httpEnabled = with_.sync.isHttpSyncEnabled();
  const std::string root = with_.sync.getSyncRoot();
  prior.filesystemEnabled = !root.empty();
  if (prior.filesystemEnabled) prior.filesystemRoot = root;
  co_return prior;
}

Task<LocalPersonalRekeyResult> LocalPersonalCryptoResetOrchestrator::completePersonalRekey(
    LocalPersonalRekeyPreparation preparation) {
  // Whatever the outcome, this preparation's plaintext and keys end here.
  struct WipeAtEnd {
    std::shared_ptr<LocalPersonalRekeySecrets> secrets;
    ~WipeAtEnd() {
      if (secrets) secrets->wipe();
    }
  } wipeAtEnd{preparation.secrets_};
  if (preparation.secrets_ != live_) throw crypto::StateError(kPersonalRecordsChanged);

  requireAuthenticated();
  if (!with_.holdStore) throw crypto::StateError(kRecoveryPendingStorageUnavailable);
  co_await with_.holdStore->assertNoPendingRecovery();
  co_await requireCurrent(preparation, true);

  const LocalRecoveryPriorSyncConfiguration prior = co_await recordPriorSyncConfiguration();
  const std::string operationId = generateUuidV4();
  crypto::SecretKey candidateUmk = randomKey();
  const std::string candidateUmkKeyId = generateUuidV4();
  const LocalPersonalRekeySecrets& secrets = *preparation.secrets_;

  LocalRecoveryPendingState state;
  LocalRecoveryPendingKeyBundle bundle;
  std::exception_ptr beforeHold;
  try {
    if (prior.httpEnabled) {
      co_await with_.sync.disableHttpSync();
    } else {
      co_await with_.sync.clearHttpSyncState();
    }
    if (prior.filesystemEnabled) co_await with_.sync.clearSyncPath();
    co_await with_.sync.stopSynchronization();
    co_await requireCurrent(preparation, true);

    state.profileId = with_.holdStore->profileId();
    state.operationId = operationId;
    state.phase = recovery_hold::LocalRecoveryPendingPhase::stagingCandidate;
    state.sourceUmkKeyId = secrets.sourceUmk.keyId;
    state.sourcePersonalDekIds = preparation.sourcePersonalDekIds_;
    state.sourcePersonalDekHeadId = preparation.activePersonalDekId_;
    state.sourceRecordDekIds = preparation.sourceRecordDekIds();
    state.candidateUmkKeyId = candidateUmkKeyId;
    state.sourcePreRekey = preparation.snapshot_;
    state.sourceHistoryCheckpoint = preparation.sourceHistoryCheckpoint_;
    state.historyCheckpointContract = recovery_hold::kHistoryCheckpointContract;
    state.priorSyncConfiguration = prior;
    state.createdAtUtc = clock_.now();

    bundle.profileId = state.profileId;
    bundle.operationId = operationId;
    bundle.sourceUmkKeyId = secrets.sourceUmk.keyId;
    bundle.sourceUmk = secrets.sourceUmk.key;
    bundle.sourceRecordDeks = secrets.sourceRecordDeks;
    bundle.candidateUmkKeyId = candidateUmkKeyId;
    bundle.candidateUmk = candidateUmk;
    bundle.backupUnlockSecret = secrets.accessCodeBytes;
    co_await with_.holdStore->writeStaging(bundle, state);
  } catch (...) {
    beforeHold = std::current_exception();
  }
  if (beforeHold) {
    // The hold does not exist, so nothing would ever put the user's sync
    // settings back: restore them now.
    std::string failure;
    try {
      if (with_.sync.restoreSyncConfiguration) co_await with_.sync.restoreSyncConfiguration(prior);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty() && with_.logger) with_.logger->warning(std::string(kTag) + "Prior sync settings could not be restored");
    std::rethrow_exception(beforeHold);
  }
  co_return co_await applyCandidate(preparation, operationId, std::move(candidateUmk), candidateUmkKeyId,
                                    std::move(state), std::move(bundle));
}

Task<LocalPersonalRekeyResult> LocalPersonalCryptoResetOrchestrator::applyCandidate(
    const LocalPersonalRekeyPreparation& preparation, const std::string& operationId, crypto::SecretKey candidateUmk,
    std::string candidateUmkKeyId, LocalRecoveryPendingState staged, LocalRecoveryPendingKeyBundle bundle) {
  const LocalPersonalRekeySecrets& secrets = *preparation.secrets_;
  bool committed = false;
  LocalPersonalRekeyResult result;
  std::exception_ptr failure;
  try {
    co_await with_.keyManager->setRecoveryCandidateUmk(candidateUmk, candidateUmkKeyId, operationId);
    crypto::KeyWrapRecord wrap =
        co_await with_.keyManager->createRecoveryWrapForUmk(candidateUmk, candidateUmkKeyId, secrets.accessCodeBytes);
    if (wrap.wrapId.empty()) throw crypto::StateError(kReplacementAccessCodeFailed);
    co_await with_.keyManager->storeRecoveryCandidateWrap(operationId, std::move(wrap));
    const std::optional<keys::ResolvedKey> candidateDek =
        co_await with_.keyManager->createRecoveryCandidatePersonalDek(candidateUmkKeyId, operationId);
    if (!candidateDek) throw crypto::StateError(kReplacementDekFailed);

    // Sealing and its read-back proof run off the loop; the loop only
    // builds the plaintext inputs.
    WipedEntities plain;
    plain.rows.reserve(secrets.plaintextPersonalRecords.size());
    for (const EpochEntity& record : secrets.plaintextPersonalRecords) {
      EpochEntity input;
      input.id = record.id;
      input.start = record.start;
      input.end = record.end;
      input.title = record.title;
      input.body = record.body;
      input.category = record.category;
      input.userId = record.userId;
      input.isBillable = record.isBillable;
      input.visibility = "private";
      plain.rows.push_back(std::move(input));
    }
    auto sealAll = [sealer = with_.privacyService->sealer(), opener = with_.privacyService->opener(),
                    inputs = std::move(plain), dekId = candidateDek->keyId, key = candidateDek->key]() {
      WipedEntities rows;
      rows.rows.reserve(inputs.rows.size());
      for (const EpochEntity& input : inputs.rows) {
        EpochEntity encrypted = sealer.seal(dekId, input, key);
        // The read-back proof: the row as stored opens again.
        EpochEntity stored = encrypted;
        opener.open(stored, key);
        wipeEntity(stored);
        rows.rows.push_back(epochs::sealedRowToWrite(std::move(encrypted), input));
      }
      return rows;
    };
    WipedEntities sealed = co_await runInBackground(std::move(sealAll));

    LocalRecoveryPendingState prepared = staged.candidatePrepared(candidateDek->keyId);
    co_await with_.holdStore->writeCandidatePrepared(bundle.withCandidateDek(candidateDek->key, candidateDek->keyId),
                                                     prepared);

    const std::string principal = requirePrincipal();
    auto commit = [&]() -> Task<void> {
      co_await requireCurrent(preparation, false);
      for (const EpochEntity& row : sealed.rows) co_await with_.database->epochsDao().updateEpochKeepingDeletion(row);
      const PersonalHistoryCheckpoint candidate =
          co_await PersonalHistoryCheckpointCalculator::calculate(principal, *with_.database);
      co_await with_.holdStore->writeCandidateHistoryCheckpoint(candidate.digest, operationId);
    };
    co_await with_.database->connection().transaction(commit);
    committed = true;
    co_await with_.holdStore->markLocalHistoryCommitted(operationId);
    result.reencryptedPersonalRecords = static_cast<std::int64_t>(sealed.rows.size());
    result.syncCleanupIncomplete = !(co_await clearPersonalSyncBookkeeping());
    co_await with_.sync.ensureEncryptionEnabledForRecovery(operationId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!committed) {
      bool restored = true;
      try {
        co_await with_.keyManager->restoreRecoverySourceUmk(secrets.sourceUmk.key, secrets.sourceUmk.keyId,
                                                            operationId);
      } catch (...) {
        restored = false;
      }
      if (!restored && with_.logger) {
        with_.logger->warning(std::string(kTag) +
                              "Source head activation could not be confirmed; the durable recovery hold remains active");
      }
    }
    std::rethrow_exception(failure);
  }
  if (with_.logger) {
    with_.logger->info(std::string(kTag) + "Completed: operation_id=" + operationId + " state=" + kCommittedState +
                       " personal_records=" + std::to_string(result.reencryptedPersonalRecords) +
                       " team_records_untouched=" + std::to_string(preparation.teamRecordCount_) +
                       " sync_blocked=true");
  }
  co_return result;
}

Task<bool> LocalPersonalCryptoResetOrchestrator::clearPersonalSyncBookkeeping() {
  bool cleared = true;
  try {
    if (!with_.metaDatabase) throw std::runtime_error("no meta database");
    co_await with_.metaDatabase->wrapCursorDao().clearScope();
    co_await with_.metaDatabase->dekPrefetchQueueDao().clearScope();
  } catch (...) {
    cleared = false;
  }
  if (!cleared && with_.logger) {
    with_.logger->warning(std::string(kTag) + "Replacement committed, but personal sync state cleanup was incomplete");
  }
  co_return cleared;
}

// --- The start-up sweep

void LocalPersonalCryptoResetOrchestrator::sweepStaleTemporaryDirectories(const fs::path& temporaryDirectory,
                                                                          AppLogger* logger) {
  std::error_code error;
  const fs::path root = temporaryDirectory.empty() ? fs::temp_directory_path(error) : temporaryDirectory;
  if (error) return;
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTemporaryAge;
  fs::directory_iterator it(root, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const std::string name = it->path().filename().string();
    if (name.rfind(kRekeyBackupTemporaryPrefix, 0) != 0 && name.rfind(kSourceHistoryTemporaryPrefix, 0) != 0 &&
        name.rfind(kSourceIdentityTemporaryPrefix, 0) != 0) {
      continue;
    }
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
    std::error_code timeError;
    const auto modified = fs::last_write_time(it->path(), timeError);
    if (timeError || modified > cutoff) continue;
    std::error_code removal;
    fs::remove_all(it->path(), removal);
    if (removal && logger) logger->warning(std::string(kTag) + "Could not remove temporary backup files");
  }
}

}  // namespace qv::recovery
