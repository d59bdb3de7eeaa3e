#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/async/background.h"
#include "base/async/serial_gate.h"
#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "base/fs/private_paths.h"
#include "base/ids/sha256.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using Kind = PersonalResolvedHistoryKind;
using Failure = PersonalRecoveryResolutionException;
using Stored = PersonalResolvedHistoryStoredArtifact;

constexpr char kBindingUnverified[] = "Resolved Personal history binding could not be verified.";
constexpr char kNotPending[] = "Resolved Personal history does not match pending recovery.";
constexpr char kInputsChanged[] = "Resolved Personal history inputs changed. Return to inspection.";
constexpr char kReceiptInvalid[] = "Resolved Personal history receipt could not be verified. Return to inspection.";
constexpr char kIncomplete[] = "Resolved Personal history is incomplete. Return to inspection.";
constexpr char kInvalid[] = "Resolved Personal history could not be verified. Return to inspection.";
constexpr char kDigestMismatch[] =
    "Resolved Personal history did not match its protected receipt. Return to inspection.";
constexpr char kAlreadyRecorded[] = "A different resolved Personal history is already protected for this operation.";
// An artifact holds one user's whole history; anything larger is not ours.
constexpr std::size_t kMaxArtifactBytes = std::size_t(4) << 30;

Failure bindingMismatch(const char* message) { return Failure("resolved_artifact_binding_mismatch", message, true); }
Failure invalidArtifact() { return Failure("resolved_artifact_invalid", kInvalid, true); }

const char* receiptKeyOf(Kind kind) {
  return kind == Kind::candidate ? kCandidateResolvedHistoryReceiptKey : kResolvedHistoryReceiptKey;
}
const char* fileNameOf(Kind kind) {
  return kind == Kind::candidate ? kCandidateResolvedHistoryFileName : kResolvedHistoryFileName;
}

// Only a UUID ever names a directory, and always in lower case.
std::string directoryNameOf(const std::string& operationId) {
  if (!isRecoveryUuidText(operationId)) throw std::invalid_argument("operation id is not a UUID");
  return lowerAsciiText(operationId);
}

// Present in any form: a link or another kind of file counts, and then fails
// to open as an artifact.
bool present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) throw FileError("inspect", path, error.value());
  return fs::exists(status);
}

void requireSameRequest(const PersonalResolvedHistoryArtifact& artifact,
                        const PersonalRecoveryResolutionRequest& request) {
  if (artifact.mode() != request.mode || artifact.conflictChoices() != request.conflictChoices) {
    throw Failure("resolution_already_recorded", kAlreadyRecorded, false);
  }
}

void requireEqualReceipts(const PersonalResolvedHistoryReference& stored,
                          const PersonalResolvedHistoryReference& opened) {
  if (stored.toJson().dump() != opened.toJson().dump()) {
    throw Failure("resolved_artifact_digest_mismatch", kDigestMismatch, true);
  }
}

std::string associatedDataOf(const std::string& contract, const std::string& profileId, const std::string& operationId,
                             const std::optional<std::string>& competingSetDigest) {
  std::vector<std::string> parts = {contract, profileId, operationId};
  if (competingSetDigest) parts.push_back(*competingSetDigest);
  return recoveryAssociatedData(parts);
}

// --- The per-operation queue and the file lock

// Lock file path to the gate that serializes work on it in this process.
std::map<std::string, std::shared_ptr<SerialGate>>& operationGates() {
  static std::map<std::string, std::shared_ptr<SerialGate>> gates;
  return gates;
}

// One queued use of a lock path's gate; the table entry goes with the last.
class GateEntry {
 public:
  explicit GateEntry(std::string path) : path_(std::move(path)) {
    auto& slot = operationGates()[path_];
    if (!slot) slot = std::make_shared<SerialGate>();
    gate_ = slot;
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  ~GateEntry() {
    if (gate_->isLocked() || gate_->waiterCount() > 0) return;
    auto& gates = operationGates();
    const auto found = gates.find(path_);
    if (found != gates.end() && found->second == gate_) gates.erase(found);
  }
  SerialGate& gate() { return *gate_; }

 private:
  std::string path_;
  std::shared_ptr<SerialGate> gate_;
};

int openAndLock(const fs::path& lockPath) {
  createPrivateDirectories(lockPath.parent_path());
  const int fd = ::open(lockPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileError("open the lock file", lockPath, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileError("lock", lockPath, error);
  }
  return fd;
}

// Held for the whole of one call's work on one operation.
class OperationLock {
 public:
  OperationLock(std::unique_ptr<GateEntry> entry, SerialGate::Guard guard, int fd)
      : entry_(std::move(entry)), guard_(std::move(guard)), fd_(fd) {}
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;
  ~OperationLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    guard_.release();
  }

 private:
  std::unique_ptr<GateEntry> entry_;
  SerialGate::Guard guard_;
  int fd_;
};

Task<std::unique_ptr<OperationLock>> lockOperation(fs::path lockPath) {
  auto entry = std::make_unique<GateEntry>(lockPath.string());
  SerialGate::Guard guard = co_await entry->gate().acquire();
  const int fd = openAndLock(lockPath);
  co_return std::make_unique<OperationLock>(std::move(entry), std::move(guard), fd);
}

// --- Off the loop

// Reads, decrypts and parses one file into its artifact and receipt.
class OpenJob {
 public:
  OpenJob(fs::path file, std::string profileId, std::string operationId, std::string dekId, crypto::SecretKey key,
          std::optional<PersonalRecoveryResolutionBinding> expected)
      : file_(std::move(file)),
        profile_id_(std::move(profileId)),
        operation_id_(std::move(operationId)),
        dek_id_(std::move(dekId)),
        key_(std::move(key)),
        expected_(std::move(expected)) {}

  Stored operator()() const {
    try {
      return open();
    } catch (const Failure&) {
      throw;
    } catch (...) {
      throw invalidArtifact();
    }
  }

 private:
  Stored open() const {
    const std::string bytes = readRegularFile(file_, kMaxArtifactBytes);
    const RecoveryArtifactEnvelope envelope = readRecoveryArtifactEnvelope(bytes, kInvalid);
    const Json& members = envelope.members;
    const bool candidate = members["contract"] == kCandidateResolvedHistoryEnvelopeContract;
    if (candidate) {
      if (!access::exactKeys(members, {"contract", "operation_id", "algorithm", "nonce", "mac", "ciphertext",
                                       "competing_set_digest"}) ||
          !isRecoveryDigest(members["competing_set_digest"])) {
        throw invalidArtifact();
      }
    } else if (members["contract"] != kResolvedHistoryEnvelopeContract ||
               !access::exactKeys(members, {"contract", "operation_id", "algorithm", "nonce", "mac", "ciphertext"})) {
      throw invalidArtifact();
    }
    if (members["operation_id"] != operation_id_) throw invalidArtifact();
    std::optional<std::string> competing;
    if (candidate) competing = members["competing_set_digest"].get<std::string>();
    const std::string aad =
        associatedDataOf(members["contract"].get<std::string>(), profile_id_, operation_id_, competing);
    const crypto::SecretBytes plaintext = openRecoveryArtifactEnvelope(envelope, key_, aad);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    const Json document = decodeRecoveryDocument(text, kInvalid);
    if (!document.contains("binding") || !document["binding"].is_object()) throw invalidArtifact();
    const PersonalRecoveryResolutionBinding binding =
        expected_ ? *expected_
                  : PersonalRecoveryResolutionBinding::fromProtectedArtifactJson(document["binding"], operation_id_,
                                                                                 profile_id_);
    PersonalResolvedHistoryArtifact artifact = PersonalResolvedHistoryArtifact::fromJson(document, binding, dek_id_);
    const auto& candidateBinding = artifact.candidateResolutionBinding();
    if (candidate != candidateBinding.has_value()) throw invalidArtifact();
    if (candidate && candidateBinding->competingSetDigest() != *competing) throw invalidArtifact();

    PersonalResolvedHistoryReference receipt;
    receipt.operationId = operation_id_;
    receipt.artifactSha256 = envelope.artifactSha256;
    receipt.plaintextManifestSha256 = sha256Hex(text);
    receipt.encryptedEnvelopeDigest = artifact.encryptedEnvelopeDigest();
    receipt.resolutionMode = artifact.mode();
    receipt.recordCount = artifact.recordCount();
    receipt.tombstoneCount = artifact.tombstoneCount();
    return Stored(std::move(receipt), std::move(artifact));
  }

  fs::path file_;
  std::string profile_id_;
  std::string operation_id_;
  std::string dek_id_;
  crypto::SecretKey key_;
  std::optional<PersonalRecoveryResolutionBinding> expected_;
};

// Seals an artifact and moves the complete, flushed file into place unless
// one is already there (a lost race leaves the other's file, which the
// read-back then verifies like any stored one).
class SealJob {
 public:
  SealJob(fs::path file, std::string profileId, PersonalResolvedHistoryArtifact artifact, crypto::SecretKey key)
      : file_(std::move(file)), profile_id_(std::move(profileId)), artifact_(std::move(artifact)), key_(std::move(key)) {}

  void operator()() const {
    const auto& candidateBinding = artifact_.candidateResolutionBinding();
    const std::string contract =
        candidateBinding ? kCandidateResolvedHistoryEnvelopeContract : kResolvedHistoryEnvelopeContract;
    const std::string& operationId = artifact_.binding().operationId;
    std::optional<std::string> competing;
    Json storeMembers = Json::object();
    if (candidateBinding) {
      competing = candidateBinding->competingSetDigest();
      storeMembers["competing_set_digest"] = *competing;
    }
    createPrivateDirectories(file_.parent_path());
    if (present(file_)) return;
    const SealedRecoveryArtifact sealed =
        sealRecoveryArtifact(artifact_.toJson(), key_, contract, operationId, storeMembers,
                             associatedDataOf(contract, profile_id_, operationId, competing));
    try {
      writeFileAtomicallyNoReplace(file_, sealed.fileText, 0600);
    } catch (const FileError& error) {
      if (error.errorNumber() != EEXIST) throw;
    }
  }

 private:
  fs::path file_;
  std::string profile_id_;
  PersonalResolvedHistoryArtifact artifact_;
  crypto::SecretKey key_;
};

}  // namespace

PersonalResolvedHistoryArtifactStore::PersonalResolvedHistoryArtifactStore(std::string profileId, fs::path root,
                                                                           std::shared_ptr<SecureStorage> storage)
    : profile_id_(std::move(profileId)), root_(fs::absolute(std::move(root))), storage_(std::move(storage)) {
  if (profile_id_.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    throw crypto::ArgumentError("profileId", "must not be empty", profile_id_);
  }
}

fs::path PersonalResolvedHistoryArtifactStore::fileFor(Kind kind, const std::string& operationId) const {
  return root_ / directoryNameOf(operationId) / fileNameOf(kind);
}

void PersonalResolvedHistoryArtifactStore::checkInput(const PersonalRecoveryResolutionBinding& binding,
                                                      const std::string& candidatePersonalDekId,
                                                      const crypto::SecretKey& key) const {
  if (binding.profileId != profile_id_ || !isRecoveryUuidText(binding.operationId) ||
      !isRecoveryUuidText(candidatePersonalDekId) || key.size() != 32) {
    throw bindingMismatch(kBindingUnverified);
  }
}

Task<std::optional<PersonalResolvedHistoryReference>> PersonalResolvedHistoryArtifactStore::readReceipt(Kind kind) {
  const std::optional<std::string> stored = co_await storage_->read(receiptKeyOf(kind));
  if (!stored) co_return std::nullopt;
  std::optional<PersonalResolvedHistoryReference> receipt;
  try {
    const Json document = Json::parse(*stored);
    if (document.is_object()) receipt = PersonalResolvedHistoryReference::fromJson(document);
  } catch (const std::exception&) {
  }
  if (!receipt) throw Failure("resolved_artifact_receipt_invalid", kReceiptInvalid, true);
  co_return receipt;
}

Task<void> PersonalResolvedHistoryArtifactStore::writeReceipt(Kind kind,
                                                              const PersonalResolvedHistoryReference& receipt) {
  co_await storage_->write(receiptKeyOf(kind), receipt.toJson().dump());
}

Task<Stored> PersonalResolvedHistoryArtifactStore::open(Kind kind, std::string operationId, std::string dekId,
                                                        crypto::SecretKey key,
                                                        std::optional<PersonalRecoveryResolutionBinding> expected) {
  OpenJob job(fileFor(kind, operationId), profile_id_, operationId, std::move(dekId), std::move(key),
              std::move(expected));
  co_return co_await runInBackground(std::move(job));
}

Task<void> PersonalResolvedHistoryArtifactStore::write(Kind kind, const PersonalResolvedHistoryArtifact& artifact,
                                                       crypto::SecretKey key) {
  SealJob job(fileFor(kind, artifact.binding().operationId), profile_id_, artifact, std::move(key));
  co_await runInBackground(std::move(job));
}

Task<Stored> PersonalResolvedHistoryArtifactStore::persistOrReuse(PersonalRecoveryResolutionBinding binding,
                                                                  PersonalResolvedHistoryBuilder builder,
                                                                  std::string candidatePersonalDekId,
                                                                  crypto::SecretKey key,
                                                                  PersonalRecoveryResolutionRequest request,
                                                                  PersonalResolvedHistoryVerifier verifier) {
  return persistKind(Kind::plain, std::move(binding), std::move(builder), std::move(candidatePersonalDekId),
                     std::move(key), std::move(request), std::move(verifier));
}

Task<Stored> PersonalResolvedHistoryArtifactStore::persistCandidateOrReuse(PersonalRecoveryResolutionBinding binding,
                                                                           PersonalResolvedHistoryBuilder builder,
                                                                           std::string candidatePersonalDekId,
                                                                           crypto::SecretKey key,
                                                                           PersonalResolvedHistoryVerifier verifier) {
  PersonalRecoveryResolutionRequest merge;
  merge.mode = PersonalRecoveryResolutionMode::merge;
  return persistKind(Kind::candidate, std::move(binding), std::move(builder), std::move(candidatePersonalDekId),
                     std::move(key), std::move(merge), std::move(verifier));
}

Task<Stored> PersonalResolvedHistoryArtifactStore::persistKind(Kind kind, PersonalRecoveryResolutionBinding binding,
                                                               PersonalResolvedHistoryBuilder builder,
                                                               std::string dekId, crypto::SecretKey key,
                                                               PersonalRecoveryResolutionRequest request,
                                                               PersonalResolvedHistoryVerifier verifier) {
  checkInput(binding, dekId, key);
  const std::string operationId = binding.operationId;
  const std::unique_ptr<OperationLock> lock =
      co_await lockOperation(root_ / directoryNameOf(operationId) / kResolvedHistoryLockFileName);
  const std::optional<PersonalResolvedHistoryReference> receipt = co_await readReceipt(kind);
  if (present(fileFor(kind, operationId))) {
    Stored opened = co_await open(kind, operationId, dekId, key, binding);
    requireSameRequest(opened.artifact, request);
    co_await verifier(opened.artifact);
    if (!receipt) {
      co_await writeReceipt(kind, opened.receipt);
      co_return opened;
    }
    requireEqualReceipts(*receipt, opened.receipt);
    opened.receipt = *receipt;
    co_return opened;
  }
  if (receipt) throw Failure("resolved_artifact_missing", kIncomplete, true);

  const PersonalResolvedHistoryArtifact built = co_await builder();
  if (!built.binding().hasSameRecoveryInputs(binding) || built.candidateDekId() != lowerAsciiText(dekId) ||
      built.candidateResolutionBinding().has_value() != (kind == Kind::candidate)) {
    throw bindingMismatch(kInputsChanged);
  }
  requireSameRequest(built, request);
  co_await write(kind, built, key);
  Stored readBack = co_await open(kind, operationId, dekId, key, binding);
  requireSameRequest(readBack.artifact, request);
  co_await verifier(readBack.artifact);
  co_await writeReceipt(kind, readBack.receipt);
  co_return readBack;
}

Task<std::optional<Stored>> PersonalResolvedHistoryArtifactStore::reopenAfterRestart(
    PersonalRecoveryResolutionBinding binding, std::string dekId, crypto::SecretKey key,
    PersonalResolvedHistoryVerifier verifier) {
  checkInput(binding, dekId, key);
  const std::string operationId = binding.operationId;
  const std::unique_ptr<OperationLock> lock =
      co_await lockOperation(root_ / directoryNameOf(operationId) / kResolvedHistoryLockFileName);
  const std::optional<PersonalResolvedHistoryReference> receipt = co_await readReceipt(Kind::plain);
  const bool filePresent = present(fileFor(Kind::plain, operationId));
  if (!filePresent && !receipt) co_return std::nullopt;
  if (!filePresent) throw Failure("resolved_artifact_incomplete", kIncomplete, true);
  Stored opened = co_await open(Kind::plain, operationId, dekId, key, binding);
  if (receipt) requireEqualReceipts(*receipt, opened.receipt);
  co_await verifier(opened.artifact);
  if (!receipt) {
    co_await writeReceipt(Kind::plain, opened.receipt);
  } else {
    opened.receipt = *receipt;
  }
  co_return std::optional<Stored>(std::move(opened));
}

Task<Stored> PersonalResolvedHistoryArtifactStore::reopenForForwardRecovery(std::string dekId, crypto::SecretKey key,
                                                                            std::string operationId,
                                                                            PersonalResolvedHistoryVerifier verifier) {
  if (!isRecoveryUuidText(operationId) || !isRecoveryUuidText(dekId) || key.size() != 32) {
    throw bindingMismatch(kNotPending);
  }
  const std::unique_ptr<OperationLock> lock =
      co_await lockOperation(root_ / directoryNameOf(operationId) / kResolvedHistoryLockFileName);
  Kind kind = Kind::candidate;
  std::optional<PersonalResolvedHistoryReference> receipt = co_await readReceipt(Kind::candidate);
  if (!receipt && !present(fileFor(Kind::candidate, operationId))) {
    kind = Kind::plain;
    receipt = co_await readReceipt(Kind::plain);
  }
  if (!receipt || !present(fileFor(kind, operationId))) {
    throw Failure("resolved_artifact_incomplete", kIncomplete, true);
  }
  Stored opened = co_await open(kind, operationId, dekId, key, std::nullopt);
  requireEqualReceipts(*receipt, opened.receipt);
  co_await verifier(opened.artifact);
  opened.receipt = *receipt;
  co_return opened;
}

Task<void> PersonalResolvedHistoryArtifactStore::removeAfterCompletion(std::string operationId) {
  if (!isRecoveryUuidText(operationId)) throw crypto::StateError("Resolved artifact cleanup binding mismatch.");
  const std::string directoryName = directoryNameOf(operationId);
  const std::unique_ptr<OperationLock> lock = co_await lockOperation(root_ / directoryName / kResolvedHistoryLockFileName);
  const std::optional<PersonalResolvedHistoryReference> candidateReceipt = co_await readReceipt(Kind::candidate);
  const fs::path candidateFile = fileFor(Kind::candidate, operationId);
  const std::optional<PersonalResolvedHistoryReference> plainReceipt = co_await readReceipt(Kind::plain);

  if (!candidateReceipt && !present(candidateFile)) {
    if (plainReceipt && lowerAsciiText(plainReceipt->operationId) != directoryName) {
      throw crypto::StateError("Resolved artifact cleanup binding mismatch.");
    }
    const fs::path plainFile = fileFor(Kind::plain, operationId);
    fs::remove(plainFile);
    co_await storage_->remove(kResolvedHistoryReceiptKey);
    const std::optional<std::string> receiptLeft = co_await storage_->read(kResolvedHistoryReceiptKey);
    if (present(plainFile) || receiptLeft.has_value()) {
      throw crypto::StateError("Resolved artifact cleanup did not verify.");
    }
    syncDirectory(plainFile.parent_path());
    co_return;
  }

  if (candidateReceipt && lowerAsciiText(candidateReceipt->operationId) != directoryName) {
    throw crypto::StateError("Candidate artifact cleanup binding mismatch.");
  }
  fs::remove(candidateFile);
  co_await storage_->remove(kCandidateResolvedHistoryReceiptKey);
  if (plainReceipt) {
    // The receipt's id was read as a UUID, so it names a directory of ours.
    const fs::path plainFile = fileFor(Kind::plain, plainReceipt->operationId);
    fs::remove(plainFile);
    co_await storage_->remove(kResolvedHistoryReceiptKey);
  }
  const bool candidateLeft = present(candidateFile);
  const std::optional<std::string> candidateReceiptLeft = co_await storage_->read(kCandidateResolvedHistoryReceiptKey);
  const std::optional<std::string> plainReceiptLeft = co_await storage_->read(kResolvedHistoryReceiptKey);
  if (candidateLeft || candidateReceiptLeft.has_value() || plainReceiptLeft.has_value()) {
    throw crypto::StateError("Candidate artifact cleanup did not verify.");
  }
  syncDirectory(candidateFile.parent_path());
}

}  // namespace qv::recovery
