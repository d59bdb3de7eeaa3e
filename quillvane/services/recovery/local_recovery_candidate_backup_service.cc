#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "base/async/background.h"
#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "base/ids/uuid.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

constexpr char kBindingInvalid[] = "Candidate rollback backup binding is invalid.";
constexpr char kChanged[] = "Candidate rollback backup changed.";
constexpr char kMissing[] = "Candidate rollback backup is missing.";
constexpr char kHistoryChanged[] = "Candidate history changed before rollback backup.";
constexpr char kDidNotVerify[] = "Candidate rollback backup did not verify.";
constexpr char kCheckpointChanged[] = "Candidate rollback backup checkpoint changed.";
constexpr char kMalformed[] = "Malformed candidate rollback backup.";
constexpr char kReceiptDidNotVerify[] = "Candidate rollback backup receipt did not verify.";
// Larger files are not ours.
constexpr std::size_t kMaxEnvelopeBytes = std::size_t(2) << 30;

constexpr char kColumns[] =
    "id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, is_deleted, hlc, "
    "node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id, is_billable";
constexpr char kCreateTable[] =
    "CREATE TABLE epochs (id TEXT PRIMARY KEY, start INTEGER NOT NULL, \"end\" INTEGER, title TEXT NOT NULL, "
    "body TEXT NOT NULL, category TEXT NOT NULL, project_key TEXT, project_key_canonical TEXT, user_id TEXT NOT NULL, "
    "is_deleted INTEGER NOT NULL, hlc TEXT, node_id TEXT, modified TEXT, is_encrypted INTEGER NOT NULL, "
    "encrypted_payload TEXT, dek_id TEXT, payload_hash TEXT, visibility TEXT NOT NULL, workspace_id TEXT, "
    "is_billable INTEGER)";
constexpr char kInsert[] =
    "INSERT INTO epochs (id, start, \"end\", title, body, category, project_key, project_key_canonical, user_id, "
    "is_deleted, hlc, node_id, modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, "
    "workspace_id, is_billable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isLowerDigest(const std::string& text) { return isRecoveryDigest(OJson(text)); }

std::string aadOf(const std::string& profileId, const std::string& operationId, const std::string& dekId) {
  return std::string(kCandidateBackupEnvelopeContract) + "|" + profileId + "|" + operationId + "|" + lower(dekId);
}

OJson jsonOf(const sql::Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* blob = std::get_if<sql::Blob>(&value)) return std::string(blob->begin(), blob->end());
  return nullptr;
}

std::vector<PersonalHistoryRow> historyRowsOf(const sqlite::Rows& rows) {
  std::vector<PersonalHistoryRow> out;
  out.reserve(rows.size());
  for (const sqlite::Row& row : rows) {
    PersonalHistoryRow object = PersonalHistoryRow::object();
    for (std::size_t i = 0; i < row.size(); ++i) object[row.columns()[i]] = jsonOf(row.values()[i]);
    out.push_back(std::move(object));
  }
  return out;
}

// A fresh directory of this user only, removed with its content when the
// scope ends, whatever happened in it.
class PrivateDirectory {
 public:
  PrivateDirectory(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      throw fs::filesystem_error("Could not create a temporary directory", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
    ::chmod(path_.c_str(), 0700);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new 0600 file, never through a link, flushed to disk.
void writePrivateFile(const fs::path& file, const crypto::ByteView bytes) {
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
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw fs::filesystem_error("Could not flush the copy", file, std::error_code(error, std::generic_category()));
}

// Creates each missing directory of `path` as 0700.
void createPrivateDirectories(const fs::path& path) {
  if (fs::exists(path)) return;
  createPrivateDirectories(path.parent_path());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Could not create the recovery directory", path,
                               std::error_code(errno, std::generic_category()));
  }
}

struct Binding {
  std::string profileId;
  std::string operationId;
  std::string checkpoint;
  std::string principal;
  std::string dekId;  // lower case
  crypto::SecretKey key;
  fs::path file;
  fs::path temporary;
};

// Built outside the coroutine: GCC 12 mishandles aggregate temporaries in one.
Binding bindingOf(const std::string& profileId, const std::string& operationId, const std::string& checkpoint,
                  const std::string& principal, const std::string& dekId, const crypto::SecretKey& key,
                  const fs::path& file, const fs::path& temporary) {
  Binding binding;
  binding.profileId = profileId;
  binding.operationId = operationId;
  binding.checkpoint = checkpoint;
  binding.principal = principal;
  binding.dekId = lower(dekId);
  binding.key = key;
  binding.file = file;
  binding.temporary = temporary;
  return binding;
}

// Off the loop. The envelope file of `binding`, opened and proved.
LocalRecoveryCandidateBackup reopenAndVerify(const Binding& binding) {
  const std::string bytes = readRegularFile(binding.file, kMaxEnvelopeBytes);
  const OJson envelope = OJson::parse(bytes, nullptr, false);
  if (!envelope.is_object()) throw crypto::FormatError(kDidNotVerify);
  static const std::set<std::string> keys = {"contract", "backup_id", "operation_id", "candidate_history_checkpoint",
                                             "source_personal_dek_id", "algorithm", "nonce", "mac", "ciphertext"};
  std::set<std::string> present;
  for (const auto& [key, value] : envelope.items()) present.insert(key);
  if (present != keys || envelope["contract"] != kCandidateBackupEnvelopeContract ||
      !isRecoveryUuid(envelope["backup_id"]) || envelope["operation_id"] != binding.operationId ||
      envelope["candidate_history_checkpoint"] != binding.checkpoint ||
      envelope["source_personal_dek_id"] != binding.dekId || envelope["algorithm"] != "aes-256-gcm" ||
      !envelope["nonce"].is_string() || !envelope["mac"].is_string() || !envelope["ciphertext"].is_string()) {
    throw crypto::FormatError(kDidNotVerify);
  }
  std::string nonce;
  std::string mac;
  std::string ciphertext;
  try {
    nonce = schema::base64Decode(envelope["nonce"].get<std::string>());
    mac = schema::base64Decode(envelope["mac"].get<std::string>());
    ciphertext = schema::base64Decode(envelope["ciphertext"].get<std::string>());
  } catch (const std::exception&) {
    throw crypto::FormatError(kDidNotVerify);
  }
  if (nonce.size() != crypto::kGcmNonceLength || mac.size() != crypto::kGcmTagLength) {
    throw crypto::FormatError(kDidNotVerify);
  }
  crypto::Bytes sealed(ciphertext.begin(), ciphertext.end());
  sealed.insert(sealed.end(), mac.begin(), mac.end());
  const std::string aad = aadOf(binding.profileId, binding.operationId, binding.dekId);
  crypto::SecretBytes plaintext = crypto::aes256GcmOpen(
      binding.key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()), sealed,
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
  OPENSSL_cleanse(ciphertext.data(), ciphertext.size());

  std::vector<PersonalHistoryRow> rows;
  {
    PrivateDirectory directory(binding.temporary, "quillvane-rollback-verify-");
    const fs::path copy = directory.path() / "local.sqlite";
    writePrivateFile(copy, plaintext);
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenOptions::Mode::readOnly;
    sqlite::Connection connection = sqlite::Connection::open(copy, options);
    try {
      rows = historyRowsOf(
          connection.query(std::string("SELECT ") + kColumns + " FROM epochs WHERE visibility = 'private' ORDER BY id"));
    } catch (...) {
      connection.close();
      throw;
    }
    connection.close();
  }
  if (PersonalHistoryCheckpointCalculator::calculateFromRows(binding.principal, rows).digest != binding.checkpoint) {
    throw crypto::FormatError(kCheckpointChanged);
  }
  LocalRecoveryCandidateBackup backup;
  backup.backupId = envelope["backup_id"].get<std::string>();
  backup.operationId = binding.operationId;
  backup.candidateHistoryCheckpoint = binding.checkpoint;
  backup.artifactSha256 = sha256Hex(bytes);
  backup.replicaLocations = {fs::absolute(binding.file).string()};
  return backup;
}

// Off the loop: the SQLite copy sealed into a new envelope text.
std::string sealCandidateCopy(const Binding& binding, const sqlite::Rows& rows) {
  std::string plaintext;
  {
    PrivateDirectory directory(binding.temporary, "quillvane-rollback-backup-");
    const fs::path copy = directory.path() / "candidate-personal.sqlite";
    // The file exists, private, before SQLite opens it.
    writePrivateFile(copy, {});
    sqlite::Connection connection = sqlite::Connection::open(copy);
    try {
      connection.execute(kCreateTable);
      connection.execute("BEGIN IMMEDIATE");
      try {
        for (const sqlite::Row& row : rows) connection.execute(kInsert, row.values());
        connection.execute("COMMIT");
      } catch (...) {
        try {
          connection.execute("ROLLBACK");
        } catch (...) {
        }
        throw;
      }
    } catch (...) {
      connection.close();
      throw;
    }
    connection.close();
    plaintext = readRegularFile(copy, kMaxEnvelopeBytes);
  }
  crypto::Bytes nonce = crypto::SecureRandom::instance().nextBytes(crypto::kGcmNonceLength);
  const std::string aad = aadOf(binding.profileId, binding.operationId, binding.dekId);
  crypto::Bytes sealed = crypto::aes256GcmSeal(
      binding.key, nonce, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()));
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  const std::string mac(sealed.end() - crypto::kGcmTagLength, sealed.end());
  const std::string ciphertext(sealed.begin(), sealed.end() - crypto::kGcmTagLength);
  OJson envelope = {{"contract", kCandidateBackupEnvelopeContract},
                    {"backup_id", generateUuidV4()},
                    {"operation_id", binding.operationId},
                    {"candidate_history_checkpoint", binding.checkpoint},
                    {"source_personal_dek_id", binding.dekId},
                    {"algorithm", "aes-256-gcm"},
                    {"nonce", schema::base64Encode(std::string(nonce.begin(), nonce.end()))},
                    {"mac", schema::base64Encode(mac)},
                    {"ciphertext", schema::base64Encode(ciphertext)}};
  return envelope.dump();
}

// Never replaces a file that is there: a second writer leaves the first's.
void writeOnce(const fs::path& file, const std::string& bytes) {
  createPrivateDirectories(file.parent_path());
  if (fs::exists(fs::symlink_status(file))) return;
  try {
    writeFileAtomicallyNoReplace(file, bytes, 0600);
  } catch (const std::exception&) {
    if (fs::exists(fs::symlink_status(file))) return;
    throw;
  }
}

// The off-loop steps as plain callables: GCC 12 miscompiles capturing
// lambdas kept in a coroutine frame.
struct VerifyJob {
  explicit VerifyJob(const Binding& of) : binding(of) {}
  Binding binding;
  LocalRecoveryCandidateBackup operator()() const { return reopenAndVerify(binding); }
};

struct CreateJob {
  CreateJob(const Binding& of, sqlite::Rows read) : binding(of), rows(std::move(read)) {}
  Binding binding;
  sqlite::Rows rows;
  LocalRecoveryCandidateBackup operator()() const {
    if (PersonalHistoryCheckpointCalculator::calculateFromRows(binding.principal, historyRowsOf(rows)).digest !=
        binding.checkpoint) {
      throw crypto::FormatError(kHistoryChanged);
    }
    writeOnce(binding.file, sealCandidateCopy(binding, rows));
    return reopenAndVerify(binding);
  }
};

}  // namespace

LocalRecoveryCandidateBackup LocalRecoveryCandidateBackup::fromJson(const OJson& document) {
  static const std::set<std::string> keys = {"contract",        "backup_id", "operation_id", "candidate_history_checkpoint",
                                             "artifact_sha256", "format",    "replica_locations", "verified_readable"};
  if (!document.is_object()) throw crypto::FormatError(kMalformed);
  std::set<std::string> present;
  for (const auto& [key, value] : document.items()) present.insert(key);
  if (present != keys || document["contract"] != kCandidateBackupContract || !isRecoveryUuid(document["backup_id"]) ||
      !isRecoveryUuid(document["operation_id"]) || !isRecoveryDigest(document["candidate_history_checkpoint"]) ||
      !isRecoveryDigest(document["artifact_sha256"]) || document["format"] != "sqlite-aes-256-gcm" ||
      !document["replica_locations"].is_array() || document["replica_locations"].empty() ||
      document["verified_readable"] != true) {
    throw crypto::FormatError(kMalformed);
  }
  LocalRecoveryCandidateBackup backup;
  std::set<std::string> seen;
  for (const OJson& location : document["replica_locations"]) {
    if (!isNonEmptyText(location) || !seen.insert(location.get<std::string>()).second) {
      throw crypto::FormatError(kMalformed);
    }
    backup.replicaLocations.push_back(location.get<std::string>());
  }
  backup.backupId = document["backup_id"].get<std::string>();
  backup.operationId = document["operation_id"].get<std::string>();
  backup.candidateHistoryCheckpoint = document["candidate_history_checkpoint"].get<std::string>();
  backup.artifactSha256 = document["artifact_sha256"].get<std::string>();
  return backup;
}

OJson LocalRecoveryCandidateBackup::toJson() const {
  return {{"contract", kCandidateBackupContract},
          {"backup_id", backupId},
          {"operation_id", operationId},
          {"candidate_history_checkpoint", candidateHistoryCheckpoint},
          {"artifact_sha256", artifactSha256},
          {"format", "sqlite-aes-256-gcm"},
          {"replica_locations", replicaLocations},
          {"verified_readable", true}};
}

bool LocalRecoveryCandidateBackup::sameAs(const LocalRecoveryCandidateBackup& other) const {
  return toJson().dump() == other.toJson().dump();
}

LocalRecoveryCandidateBackupService::LocalRecoveryCandidateBackupService(
    std::string activeProfileId, fs::path recoveryDirectory, std::shared_ptr<SecureStorage> sessionStorage,
    std::optional<fs::path> temporaryDirectory)
    : profile_id_(std::move(activeProfileId)),
      recovery_directory_(std::move(recoveryDirectory)),
      storage_(std::move(sessionStorage)),
      temporary_(temporaryDirectory.value_or(fs::temp_directory_path())) {}

fs::path LocalRecoveryCandidateBackupService::backupFileFor(const std::string& operationId) const {
  return recovery_directory_ / lower(operationId) / kCandidateBackupFileName;
}

Task<std::optional<LocalRecoveryCandidateBackup>> LocalRecoveryCandidateBackupService::readReceipt(
    const std::string& operationId) {
  const std::optional<std::string> stored = co_await storage_->read(kCandidateBackupReceiptKey);
  if (!stored) co_return std::nullopt;
  const OJson document = OJson::parse(*stored, nullptr, false);
  if (!document.is_object()) throw crypto::FormatError(kMalformed);
  if (document.value("contract", OJson()) == kCandidateBackupReceiptsContract) {
    const auto receipts = document.find("receipts");
    if (receipts == document.end() || !receipts->is_object()) throw crypto::FormatError(kMalformed);
    const auto entry = receipts->find(operationId);
    if (entry == receipts->end()) co_return std::nullopt;
    co_return LocalRecoveryCandidateBackup::fromJson(*entry);
  }
  // The older form: one backup document, the receipt of its own operation.
  LocalRecoveryCandidateBackup single = LocalRecoveryCandidateBackup::fromJson(document);
  if (single.operationId != operationId) co_return std::nullopt;
  co_return single;
}

Task<void> LocalRecoveryCandidateBackupService::writeReceipt(const LocalRecoveryCandidateBackup& backup) {
  OJson receipts = OJson::object();
  const std::optional<std::string> stored = co_await storage_->read(kCandidateBackupReceiptKey);
  if (stored) {
    const OJson document = OJson::parse(*stored, nullptr, false);
    if (!document.is_object()) throw crypto::FormatError(kMalformed);
    if (document.value("contract", OJson()) == kCandidateBackupReceiptsContract) {
      const auto found = document.find("receipts");
      if (found == document.end() || !found->is_object()) throw crypto::FormatError(kMalformed);
      receipts = *found;
    } else {
      const LocalRecoveryCandidateBackup single = LocalRecoveryCandidateBackup::fromJson(document);
      receipts[single.operationId] = single.toJson();
    }
  }
  receipts[backup.operationId] = backup.toJson();
  const OJson document = {{"contract", kCandidateBackupReceiptsContract}, {"receipts", receipts}};
  co_await storage_->write(kCandidateBackupReceiptKey, document.dump());
  const std::optional<LocalRecoveryCandidateBackup> readBack = co_await readReceipt(backup.operationId);
  if (!readBack || !readBack->sameAs(backup)) throw crypto::StateError(kReceiptDidNotVerify);
}

Task<LocalRecoveryCandidateBackup> LocalRecoveryCandidateBackupService::createOrVerify(
    std::string candidateHistoryCheckpoint, std::string canonicalPrincipalId, std::shared_ptr<schema::Database> database,
    std::string operationId, crypto::SecretKey sourcePersonalDek, std::string sourcePersonalDekId) {
  // The operation id names a directory: it is proved a UUID first.
  if (profile_id_.empty() || !isRecoveryUuidText(operationId) || !isLowerDigest(candidateHistoryCheckpoint) ||
      canonicalPrincipalId.find_first_not_of(" \t\r\n\f\v") == std::string::npos ||
      !isRecoveryUuidText(sourcePersonalDekId) || sourcePersonalDek.size() != crypto::kAesKeyLength || !database) {
    throw crypto::FormatError(kBindingInvalid);
  }
  const Binding binding = bindingOf(profile_id_, operationId, candidateHistoryCheckpoint, canonicalPrincipalId,
                                    sourcePersonalDekId, sourcePersonalDek, backupFileFor(operationId), temporary_);
  const std::optional<LocalRecoveryCandidateBackup> receipt = co_await readReceipt(operationId);

  if (fs::exists(fs::symlink_status(binding.file))) {
    LocalRecoveryCandidateBackup reopened = co_await runInBackground(VerifyJob(binding));
    if (receipt && !receipt->sameAs(reopened)) throw crypto::FormatError(kChanged);
    if (!receipt) co_await writeReceipt(reopened);
    co_return reopened;
  }
  if (receipt) throw crypto::FormatError(kMissing);

  auto read = [&database]() -> Task<sqlite::Rows> {
    return database->connection().select(std::string("SELECT ") + kColumns +
                                         " FROM epochs WHERE visibility = 'private' AND (workspace_id IS NULL OR "
                                         "workspace_id = '') ORDER BY id ASC");
  };
  sqlite::Rows rows = co_await database->withDeletedRecords(read);
  LocalRecoveryCandidateBackup backup = co_await runInBackground(CreateJob(binding, std::move(rows)));
  co_await writeReceipt(backup);
  co_return backup;
}

}  // namespace qv::recovery
