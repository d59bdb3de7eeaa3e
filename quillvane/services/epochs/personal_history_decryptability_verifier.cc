#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"

#include <exception>
#include <utility>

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
  probe.projectKeyCanonical = record.canonicalProjectKey;
  probe.userId = record.ownerAliasId;
  probe.isEncrypted = true;
  probe.encryptedPayload = record.encryptedPayload;
  probe.dekId = record.dekId;
  probe.payloadHash = record.payloadHash;
  probe.visibility = "private";
  probe.isBillable = record.isBillable;
  return probe;
}

}  // namespace

Task<PersonalHistoryRecordInspection> EpochPersonalHistoryDecryptabilityVerifier::inspect(
    recovery::PersonalEncryptedHistoryRecord record, std::map<std::string, crypto::SecretKey> dekBytesById) {
  const auto found = dekBytesById.find(record.dekId);
  if (found == dekBytesById.end() || found->second.size() != kDekLength) {
    co_return PersonalHistoryRecordInspection::notDecryptable();
  }
  const crypto::SecretKey dek = found->second;
  std::optional<PersonalHistoryRecordInspection> inspection;
  try {
    EpochKeyResolver resolve = [dek](EpochEntity) -> Task<std::optional<crypto::SecretKey>> { co_return dek; };
    const EpochPrivacyService service(true, std::move(resolve));
    EpochEntity probe = probeFor(record);
    const EpochEntity decrypted = co_await service.decryptOrThrow(std::move(probe));
    inspection = PersonalHistoryRecordInspection{
        true, recovery::semanticComparisonValue(record, decrypted),
        PersonalHistoryDecryptedValue{decrypted.title, decrypted.body, decrypted.category}};
  } catch (...) {
    inspection.reset();
  }
  co_return inspection ? std::move(*inspection) : PersonalHistoryRecordInspection::notDecryptable();
}

}  // namespace qv::epochs
