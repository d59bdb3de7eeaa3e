#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"


#include "quillvane/services/epochs/epoch_privacy_service.h"

namespace qv::epochs {
namespace {

constexpr std::size_t kDekLength = 32;

EpochEntity probeFor(const recovery::PersonalEncryptedHistoryRecord& record) {
  EpochEntity probe;
  probe.id = record.recordId;
  probe.start = Instant::fromSeconds(record.start);
  if (record.end) probe.end = Instant::fromSeconds(*record.end);
  probe.projectKey = record.projectKey;
  probe.projectKeyCanonical = record.projectKeyCanonical;
  probe.userId = record.ownerAliasId;
  probe.isEncrypted = true;
  probe.encryptedPayload = record.encryptedPayload;
  probe.dekId = record.dekId;
  probe.payloadHash = record.payloadId;
  probe.visibility = "private";
  probe.isBillable = record.isBillable;
  return probe;
}

}  // namespace

PersonalHistoryRecordInspection EpochPersonalHistoryDecryptabilityVerifier::inspectNow(
    const recovery::PersonalEncryptedHistoryRecord& record, const std::map<std::string, crypto::SecretKey>& dekBytesById) {
  const auto found = dekBytesById.find(record.dekId);
  if (found == dekBytesById.end() || found->second.size() != kDekLength) {
    return PersonalHistoryRecordInspection::notDecryptable();
  }
  try {
    const EpochPayloadOpener opener(BindingCheck::all);
    EpochEntity opened = probeFor(record);
    opener.open(opened, found->second);
    return PersonalHistoryRecordInspection{
        true, recovery::semanticComparisonValue(record, opened),
        PersonalHistoryDecryptedValue{opened.title, opened.body, opened.category}};
  } catch (...) {
    return PersonalHistoryRecordInspection::notDecryptable();
  }
}

Task<PersonalHistoryRecordInspection> EpochPersonalHistoryDecryptabilityVerifier::inspect(
    recovery::PersonalEncryptedHistoryRecord record, std::map<std::string, crypto::SecretKey> dekBytesById) {
  co_return inspectNow(record, dekBytesById);
}

}  // namespace qv::epochs
