#include "quillvane/services/recovery/personal_recovery_rollback_artifact_store.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/async/background.h"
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
using Stored = PersonalRecoveryStoredRollbackArtifact;
using Reference = PersonalRecoveryRollbackArtifactReference;

constexpr char kInvalidKey[] = "Invalid rollback protection key.";
constexpr char kMalformedEnvelope[] = "Malformed rollback envelope.";
constexpr char kBindingChanged[] = "Rollback binding changed.";
constexpr char kReceiptChanged[] = "Rollback receipt changed.";
constexpr char kMalformedReceipts[] = "Malformed rollback artifact receipts.";
constexpr std::size_t kMaxArtifactBytes = std::size_t(4) << 30;

std::string associatedDataOf(const std::string& profileId, const PersonalRecoveryRollbackBinding& binding) {
  return recoveryAssociatedData({kRollbackEnvelopeContract, profileId, binding.operationId,
                                 binding.sourcePersonalDekId});
}

bool present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) throw FileError("inspect", path, error.value());
  return fs::exists(status);
}

Json decodeObjectOrRefuse(const std::string& text) {
  Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw crypto::FormatError(kMalformedReceipts);
  return document;
}

// What a rollback will do, without the sealed bytes that change each time
// the same records are sealed afresh.
Json planOf(const PersonalRecoveryRollbackArtifact& artifact) {
  Json choices = Json::object();
  for (const auto& [recordId, choice] : artifact.conflictChoices()) choices[recordId] = writtenValueOf(choice);
  Json records = Json::array();
  for (const PersonalEncryptedHistoryRecord& record : artifact.records()) {
    Json plan = record.toWireJson();
    plan.erase("encrypted_payload");
    plan.erase("payload_id");
    records.push_back(std::move(plan));
  }
  return Json::array({artifact.binding().toJson(), artifact.mode(), std::move(choices), std::move(records)});
}

Json containerOf(Json receipts) {
  Json container = Json::object();
  container["contract"] = kRollbackReceiptsContract;
  container["receipts"] = std::move(receipts);
  return container;
}

bool sameReceipt(const Reference& a, const Reference& b) {
  return canonicalRecoveryText(a.toJson()) == canonicalRecoveryText(b.toJson());
}

// Reads, decrypts and parses the envelope off the loop.
class OpenJob {
 public:
  OpenJob(fs::path file, std::string profileId, PersonalRecoveryRollbackBinding binding, std::int64_t serverRecords,
          std::int64_t serverTombstones, crypto::SecretKey key)
      : file_(std::move(file)),
        profile_id_(std::move(profileId)),
        binding_(std::move(binding)),
        server_records_(serverRecords),
        server_tombstones_(serverTombstones),
        key_(std::move(key)) {}

  Stored operator()() const {
    const std::string bytes = readRegularFile(file_, kMaxArtifactBytes);
    const RecoveryArtifactEnvelope envelope = readRecoveryArtifactEnvelope(bytes, kMalformedEnvelope);
    const Json& members = envelope.members;
    if (!access::exactKeys(members, {"contract", "operation_id", "source_personal_dek_id", "algorithm", "nonce",
                                     "mac", "ciphertext"}) ||
        members["contract"] != kRollbackEnvelopeContract || members["operation_id"] != binding_.operationId ||
        members["source_personal_dek_id"] != binding_.sourcePersonalDekId) {
      throw crypto::FormatError(kMalformedEnvelope);
    }
    const crypto::SecretBytes plaintext =
        openRecoveryArtifactEnvelope(envelope, key_, associatedDataOf(profile_id_, binding_));
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    const Json document = decodeRecoveryDocument(text, "Malformed rollback artifact.");
    PersonalRecoveryRollbackArtifact artifact =
        PersonalRecoveryRollbackArtifact::fromJson(document, binding_.operationId, profile_id_);
    if (artifact.binding().toJson().dump() != binding_.toJson().dump()) throw crypto::FormatError(kBindingChanged);

    Reference receipt;
    receipt.binding = binding_;
    receipt.artifactSha256 = envelope.artifactSha256;
    receipt.plaintextManifestSha256 = sha256Hex(text);
    receipt.encryptedEnvelopeDigest = artifact.encryptedEnvelopeDigest();
    receipt.resolutionMode = artifact.mode();
    receipt.recordCount = artifact.recordCount();
    receipt.tombstoneCount = artifact.tombstoneCount();
    receipt.serverRecordCount = server_records_;
    receipt.serverTombstoneCount = server_tombstones_;
    return Stored(std::move(receipt), std::move(artifact));
  }

 private:
  fs::path file_;
  std::string profile_id_;
  PersonalRecoveryRollbackBinding binding_;
  std::int64_t server_records_;
  std::int64_t server_tombstones_;
  crypto::SecretKey key_;
};

// Seals the artifact and moves the complete, flushed file into place unless
// one is already there; a file that won a race is then opened like any
// stored one.
class SealJob {
 public:
  SealJob(fs::path file, std::string profileId, PersonalRecoveryRollbackArtifact artifact, crypto::SecretKey key)
      : file_(std::move(file)), profile_id_(std::move(profileId)), artifact_(std::move(artifact)), key_(std::move(key)) {}

  void operator()() const {
    const PersonalRecoveryRollbackBinding& binding = artifact_.binding();
    const SealedRecoveryArtifact sealed =
        sealRecoveryArtifact(artifact_.toJson(), key_, kRollbackEnvelopeContract, binding.operationId,
                             Json{{"source_personal_dek_id", binding.sourcePersonalDekId}},
                             associatedDataOf(profile_id_, binding));
    createPrivateDirectories(file_.parent_path());
    try {
      writeFileAtomicallyNoReplace(file_, sealed.fileText, 0600);
    } catch (const FileError& error) {
      if (error.errorNumber() != EEXIST) throw;
    }
  }

 private:
  fs::path file_;
  std::string profile_id_;
  PersonalRecoveryRollbackArtifact artifact_;
  crypto::SecretKey key_;
};

}  // namespace

PersonalRecoveryRollbackArtifactStore::PersonalRecoveryRollbackArtifactStore(std::string profileId, fs::path root,
                                                                             std::shared_ptr<SecureStorage> storage)
    : profile_id_(std::move(profileId)), root_(fs::absolute(std::move(root))), storage_(std::move(storage)) {
  if (profile_id_.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    throw crypto::ArgumentError("profileId", "must not be empty", profile_id_);
  }
}

fs::path PersonalRecoveryRollbackArtifactStore::fileFor(const std::string& operationId) const {
  // Only a UUID ever names a directory, and always in lower case.
  if (!isRecoveryUuidText(operationId)) throw crypto::FormatError("Malformed rollback artifact binding.");
  return root_ / lowerAsciiText(operationId) / kRollbackArtifactFileName;
}

void PersonalRecoveryRollbackArtifactStore::checkKey(const PersonalRecoveryRollbackBinding& binding,
                                                     const crypto::SecretKey& key) const {
  if (binding.profileId != profile_id_ || key.size() != 32) throw crypto::FormatError(kInvalidKey);
  fileFor(binding.operationId);
}

Task<std::optional<Reference>> PersonalRecoveryRollbackArtifactStore::readReceipt(
    const PersonalRecoveryRollbackBinding& binding) {
  const std::optional<std::string> stored = co_await storage_->read(kRollbackArtifactReceiptKey);
  if (!stored) co_return std::nullopt;
  const Json document = decodeObjectOrRefuse(*stored);
  if (document.contains("contract") && document["contract"] == kRollbackReceiptsContract) {
    if (!document.contains("receipts") || !document["receipts"].is_object() ||
        !document["receipts"].contains(binding.operationId)) {
      co_return std::nullopt;
    }
    const Json& entry = document["receipts"][binding.operationId];
    if (!entry.is_object()) throw crypto::FormatError(kMalformedReceipts);
    co_return Reference::fromJson(entry, binding);
  }
  if (document.contains("operation_id") && document["operation_id"] == binding.operationId) {
    co_return Reference::fromJson(document, binding);
  }
  co_return std::nullopt;
}

Task<void> PersonalRecoveryRollbackArtifactStore::writeReceipt(const Reference& receipt) {
  Json receipts = Json::object();
  const std::optional<std::string> stored = co_await storage_->read(kRollbackArtifactReceiptKey);
  if (stored) {
    const Json document = decodeObjectOrRefuse(*stored);
    if (document.contains("contract") && document["contract"] == kRollbackReceiptsContract) {
      if (!document.contains("receipts") || !document["receipts"].is_object()) {
        throw crypto::FormatError(kMalformedReceipts);
      }
      receipts = document["receipts"];
    } else {
      // A single receipt written before receipts were kept per operation.
      if (!document.contains("operation_id") || !document["operation_id"].is_string()) {
        throw crypto::FormatError(kMalformedReceipts);
      }
      receipts[document["operation_id"].get<std::string>()] = document;
    }
  }
  receipts[receipt.binding.operationId] = receipt.toJson();
  co_await storage_->write(kRollbackArtifactReceiptKey, canonicalRecoveryText(containerOf(std::move(receipts))));
  const std::optional<Reference> readBack = co_await readReceipt(receipt.binding);
  if (!readBack) throw crypto::StateError("Rollback receipt was not durable.");
  if (!sameReceipt(*readBack, receipt)) throw crypto::FormatError(kReceiptChanged);
}

Task<Stored> PersonalRecoveryRollbackArtifactStore::open(const PersonalRecoveryRollbackBinding& binding,
                                                         std::int64_t serverRecordCount,
                                                         std::int64_t serverTombstoneCount,
                                                         const crypto::SecretKey& key) {
  OpenJob job(fileFor(binding.operationId), profile_id_, binding, serverRecordCount, serverTombstoneCount, key);
  co_return co_await runInBackground(std::move(job));
}

Task<Stored> PersonalRecoveryRollbackArtifactStore::persistOrReuse(PersonalRecoveryRollbackArtifact artifact,
                                                                   std::int64_t serverRecordCount,
                                                                   std::int64_t serverTombstoneCount,
                                                                   crypto::SecretKey key) {
  checkKey(artifact.binding(), key);
  const std::optional<Reference> receipt = co_await readReceipt(artifact.binding());
  const fs::path file = fileFor(artifact.binding().operationId);
  if (!present(file)) {
    if (receipt) throw crypto::StateError("The rollback artifact is missing.");
    SealJob job(file, profile_id_, artifact, key);
    co_await runInBackground(std::move(job));
  }
  Stored opened = co_await open(artifact.binding(), serverRecordCount, serverTombstoneCount, key);
  if (canonicalRecoveryText(planOf(opened.artifact)) != canonicalRecoveryText(planOf(artifact))) {
    throw crypto::StateError("The immutable rollback plan changed.");
  }
  if (!receipt) {
    co_await writeReceipt(opened.receipt);
    co_return opened;
  }
  if (!sameReceipt(*receipt, opened.receipt)) throw crypto::FormatError(kReceiptChanged);
  opened.receipt = *receipt;
  co_return opened;
}

Task<Stored> PersonalRecoveryRollbackArtifactStore::reopen(PersonalRecoveryRollbackBinding binding,
                                                           crypto::SecretKey key) {
  checkKey(binding, key);
  const std::optional<Reference> receipt = co_await readReceipt(binding);
  if (!receipt || !present(fileFor(binding.operationId))) {
    throw crypto::StateError("The rollback artifact is incomplete.");
  }
  Stored opened = co_await open(binding, receipt->serverRecordCount, receipt->serverTombstoneCount, key);
  if (!sameReceipt(*receipt, opened.receipt)) throw crypto::FormatError(kReceiptChanged);
  opened.receipt = *receipt;
  co_return opened;
}

}  // namespace qv::recovery
