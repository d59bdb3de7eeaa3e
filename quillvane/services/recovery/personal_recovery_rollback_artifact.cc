#include "quillvane/services/recovery/personal_recovery_rollback_artifact.h"

#include <algorithm>
#include <set>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

constexpr char kRollbackArtifactContract[] = "personal_recovery_rollback_artifact.v1";
constexpr char kInvalidRollbackArtifact[] = "Invalid rollback artifact.";
constexpr char kMalformedRollbackArtifact[] = "Malformed rollback artifact.";
constexpr char kRollbackUnverified[] = "Rollback artifact did not verify.";

void requireRollback(bool holds, const char* message) {
  if (!holds) throw crypto::FormatError(message);
}

bool isRollbackMode(const Json& mode) { return mode == kRollbackModeDirectSource || mode == kRollbackModeMerge; }

bool isRollbackCountOf(const Json& value, std::int64_t expected) {
  return isRecoveryCount(value) && value.get<std::int64_t>() == expected;
}

}  // namespace

PersonalRecoveryRollbackArtifact::PersonalRecoveryRollbackArtifact(PersonalRecoveryRollbackBinding binding,
                                                                   PersonalRecoveryConflictChoices conflictChoices,
                                                                   std::vector<PersonalEncryptedHistoryRecord> records,
                                                                   std::string mode)
    : binding_(std::move(binding)),
      conflictChoices_(std::move(conflictChoices)),
      records_(std::move(records)),
      mode_(std::move(mode)),
      encryptedEnvelopeDigest_(personalResolvedEnvelopeDigest(records_)) {
  validate();
}

void PersonalRecoveryRollbackArtifact::validate() const {
  const auto require = [](bool holds) { requireRollback(holds, kInvalidRollbackArtifact); };
  require(isRecoveryUuidText(binding_.operationId));
  require(isRollbackMode(mode_) && (mode_ == kRollbackModeMerge || conflictChoices_.empty()));
  std::set<std::string> ids;
  for (const auto& record : records_) ids.insert(record.recordId);
  for (const auto& [recordId, choice] : conflictChoices_) require(ids.contains(recordId));
  for (const std::string* keyId : {&binding_.sourceUmkKeyId, &binding_.sourcePersonalDekId,
                                   &binding_.candidateUmkKeyId, &binding_.candidatePersonalDekId}) {
    require(*keyId == lowerAsciiText(*keyId));
  }
  const auto& aliases = binding_.recognizedLocalOwnerAliases;
  for (const auto& record : records_) {
    require(record.canonicalPrincipalId == binding_.canonicalPrincipalId &&
            std::find(aliases.begin(), aliases.end(), record.ownerAliasId) != aliases.end() &&
            record.dekId == binding_.sourcePersonalDekId);
  }
  for (std::size_t i = 1; i < records_.size(); ++i) {
    require(compareUtf16(records_[i - 1].recordId, records_[i].recordId) < 0);
  }
}

std::int64_t PersonalRecoveryRollbackArtifact::tombstoneCount() const {
  return std::count_if(records_.begin(), records_.end(),
                       [](const PersonalEncryptedHistoryRecord& record) { return record.isDeleted; });
}

PersonalRecoveryRollbackArtifact PersonalRecoveryRollbackArtifact::fromJson(const Json& document,
                                                                           const std::string& expectedOperationId,
                                                                           const std::string& profileId) {
  const auto malformed = [](bool holds) { requireRollback(holds, kMalformedRollbackArtifact); };
  malformed(access::exactKeys(document, {"contract", "binding", "resolution", "record_count", "tombstone_count",
                                         "encrypted_envelope_digest", "records"}));
  malformed(document["contract"] == kRollbackArtifactContract && document["binding"].is_object() &&
            document["resolution"].is_object() && document["record_count"].is_number_integer() &&
            document["tombstone_count"].is_number_integer() && document["encrypted_envelope_digest"].is_string() &&
            document["records"].is_array());
  PersonalRecoveryRollbackBinding binding =
      PersonalRecoveryRollbackBinding::fromJson(document["binding"], expectedOperationId, profileId);
  const Json& resolution = document["resolution"];
  malformed(access::exactKeys(resolution, {"mode", "conflict_choices"}) && isRollbackMode(resolution["mode"]) &&
            resolution["conflict_choices"].is_array());
  PersonalRecoveryConflictChoices choices =
      readConflictChoiceList(resolution["conflict_choices"], kMalformedRollbackArtifact);
  const std::set<std::string> aliases(binding.recognizedLocalOwnerAliases.begin(),
                                      binding.recognizedLocalOwnerAliases.end());
  std::vector<PersonalEncryptedHistoryRecord> records;
  records.reserve(document["records"].size());
  for (const Json& record : document["records"]) {
    malformed(record.is_object());
    records.push_back(PersonalEncryptedHistoryRecord::fromServerJson(record, binding.canonicalPrincipalId, aliases));
  }
  PersonalRecoveryRollbackArtifact artifact(std::move(binding), std::move(choices), std::move(records),
                                            resolution["mode"].get<std::string>());
  requireRollback(isRollbackCountOf(document["record_count"], artifact.recordCount()) &&
                      isRollbackCountOf(document["tombstone_count"], artifact.tombstoneCount()) &&
                      document["encrypted_envelope_digest"] == artifact.encryptedEnvelopeDigest(),
                  kRollbackUnverified);
  return artifact;
}

Json PersonalRecoveryRollbackArtifact::toJson() const {
  Json records = Json::array();
  for (const auto& record : records_) records.push_back(record.toWireJson());
  return Json{{"contract", kRollbackArtifactContract},
              {"binding", binding_.toJson()},
              {"resolution", Json{{"mode", mode_}, {"conflict_choices", conflictChoiceListJson(conflictChoices_)}}},
              {"record_count", recordCount()},
              {"tombstone_count", tombstoneCount()},
              {"encrypted_envelope_digest", encryptedEnvelopeDigest_},
              {"records", std::move(records)}};
}

}  // namespace qv::recovery
