#include "quillvane/services/profile/journals/personal_recovery_source_attestation_journal.h"

#include <array>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/recovery_value_forms.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Journal = PersonalRecoverySourceAttestationJournal;
using Json = Journal::Json;
using Phase = PersonalRecoverySourceAttestationPhase;

constexpr std::array<const char*, 4> kPhaseNames = {"prepareRequested", "commitRequested", "readbackRequired",
                                                    "receiptVerified"};
constexpr const char* kForeignMessage = "Source attestation journal belongs to another profile.";
constexpr const char* kReboundMessage = "Source attestation journal cannot be rebound.";

[[noreturn]] void malformed() { throw crypto::FormatError(Journal::kMalformedMessage); }

bool validSourcePackage(const Json& binding) {
  return access::exactKeys(binding, {"contract", "backup_id", "artifact_sha256", "source_history_checkpoint",
                                     "alias_set"}) &&
         binding["contract"] == "personal_recovery_source_package_binding.v1" &&
         access::isRecoveryUuid(binding["backup_id"]) && access::isDigest(binding["artifact_sha256"]) &&
         access::isDigest(binding["source_history_checkpoint"]) && access::isRecoveryAliasSet(binding["alias_set"]);
}

bool validPrepareRequest(const Json& request) {
  return access::exactKeys(request, {"contract", "request_id", "operation_id", "source_package"}) &&
         request["contract"] == "personal_recovery_source_package_attestation_prepare_request.v1" &&
         access::isRecoveryUuid(request["request_id"]) && access::isRecoveryUuid(request["operation_id"]) &&
         validSourcePackage(request["source_package"]);
}

// challenge response, commit request, commit response present per phase.
constexpr std::array<std::array<bool, 3>, 4> kPresence = {{
    {false, false, false},
    {true, true, false},
    {true, true, true},
    {false, false, true},
}};

const Json* challengeOf(const Json& challengeResponse) {
  if (!challengeResponse.is_object()) return nullptr;
  const auto found = challengeResponse.find("challenge");
  return found != challengeResponse.end() && found->is_object() ? &*found : nullptr;
}

Json memberOr(const Json& object, const char* member) {
  const auto found = object.find(member);
  return found == object.end() ? Json() : *found;
}

// A fresh challenge after the stored one expired: a strictly larger
// generation, with a commit request that answers it.
bool laterChallenge(const Journal& stored, const Journal& offered) {
  const Json* before = challengeOf(stored.challengeResponse());
  const Json* after = challengeOf(offered.challengeResponse());
  if (!before || !after) return false;
  if (!stored.commitRequest().is_object() || !offered.commitRequest().is_object() ||
      !offered.commitResponse().is_null()) {
    return false;
  }
  const Json beforeGeneration = memberOr(*before, "challenge_generation");
  const Json afterGeneration = memberOr(*after, "challenge_generation");
  if (!beforeGeneration.is_number_integer() || !afterGeneration.is_number_integer()) return false;
  // Compared as signed 64-bit values; generations are small positive counts.
  if (beforeGeneration.get<std::int64_t>() >= afterGeneration.get<std::int64_t>()) return false;
  const Json& commit = offered.commitRequest();
  const Json requestId = memberOr(commit, "request_id");
  const Json challengeId = memberOr(commit, "challenge_id");
  const Json challengeDigest = memberOr(commit, "challenge_digest");
  return !requestId.is_null() && requestId == memberOr(offered.prepareRequest(), "request_id") &&
         !challengeId.is_null() && challengeId == memberOr(*after, "challenge_id") && !challengeDigest.is_null() &&
         challengeDigest == memberOr(*after, "challenge_digest");
}

bool commonStep(const Journal& stored, const Journal& offered) {
  const auto from = static_cast<std::size_t>(stored.phase());
  const auto to = static_cast<std::size_t>(offered.phase());
  return deepEqual(stored.prepareRequest(), offered.prepareRequest()) && (to == from || to == from + 1) &&
         unchangedOrInitiallyNull(stored.challengeResponse(), offered.challengeResponse()) &&
         unchangedOrInitiallyNull(stored.commitRequest(), offered.commitRequest()) &&
         unchangedOrInitiallyNull(stored.commitResponse(), offered.commitResponse());
}

bool allowed(const Journal& stored, const Journal& offered) {
  const bool samePrepare = deepEqual(stored.prepareRequest(), offered.prepareRequest());
  if (stored.phase() == Phase::commitRequested && offered.phase() == Phase::commitRequested && samePrepare &&
      laterChallenge(stored, offered)) {
    return true;
  }
  if (offered.phase() == Phase::receiptVerified && samePrepare &&
      (stored.phase() == Phase::prepareRequested || stored.phase() == Phase::readbackRequired) &&
      (stored.commitResponse().is_null() || deepEqual(stored.commitResponse(), offered.commitResponse()))) {
    return true;
  }
  // A finished attestation does not hold up the next one: its first journal
  // replaces it.
  if (stored.phase() == Phase::receiptVerified && offered.phase() == Phase::prepareRequested && !samePrepare) {
    return true;
  }
  return commonStep(stored, offered);
}

}  // namespace

Journal::PersonalRecoverySourceAttestationJournal(std::string profileId, Json prepareRequest)
    : Journal(std::move(profileId), Phase::prepareRequested, std::move(prepareRequest), nullptr, nullptr, nullptr) {}

Journal::PersonalRecoverySourceAttestationJournal(std::string profileId, Phase phase, Json prepareRequest,
                                                  Json challengeResponse, Json commitRequest, Json commitResponse)
    : profileId_(std::move(profileId)),
      phase_(phase),
      prepareRequest_(std::move(prepareRequest)),
      challengeResponse_(std::move(challengeResponse)),
      commitRequest_(std::move(commitRequest)),
      commitResponse_(std::move(commitResponse)) {}

Journal Journal::withCommit(Json challengeResponse, Json commitRequest) const {
  return Journal(profileId_, Phase::commitRequested, prepareRequest_, std::move(challengeResponse),
                 std::move(commitRequest), nullptr);
}

Journal Journal::withResponse(Json commitResponse) const {
  return Journal(profileId_, Phase::readbackRequired, prepareRequest_, challengeResponse_, commitRequest_,
                 std::move(commitResponse));
}

Journal Journal::withVerifiedReceipt(Json receipt) const {
  return Journal(profileId_, Phase::receiptVerified, prepareRequest_, nullptr, nullptr, std::move(receipt));
}

Json Journal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId_;
  document["phase"] = kPhaseNames[static_cast<std::size_t>(phase_)];
  document["prepare_request"] = prepareRequest_;
  document["challenge_response"] = challengeResponse_;
  document["commit_request"] = commitRequest_;
  document["commit_response"] = commitResponse_;
  return document;
}

Journal Journal::fromJson(const Json& document, const std::string& expectedProfileId) {
  if (!access::exactKeys(document, {"contract", "profile_id", "phase", "prepare_request", "challenge_response",
                                    "commit_request", "commit_response"})) {
    malformed();
  }
  if (document["contract"] != kContract || document["profile_id"] != expectedProfileId ||
      !document["phase"].is_string() || !document["prepare_request"].is_object()) {
    malformed();
  }
  const std::array<const Json*, 3> later = {&document["challenge_response"], &document["commit_request"],
                                            &document["commit_response"]};
  for (const Json* value : later) {
    if (!value->is_null() && !value->is_object()) malformed();
  }
  const std::string& phaseName = document["phase"].get_ref<const std::string&>();
  std::size_t step = kPhaseNames.size();
  for (std::size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (phaseName == kPhaseNames[i]) step = i;
  }
  if (step == kPhaseNames.size()) malformed();
  if (!validPrepareRequest(document["prepare_request"])) malformed();
  for (std::size_t i = 0; i < later.size(); ++i) {
    if (later[i]->is_object() != kPresence[step][i]) malformed();
  }
  return Journal(expectedProfileId, static_cast<Phase>(step), document["prepare_request"], *later[0], *later[1],
                 *later[2]);
}

PersonalRecoverySourceAttestationJournalStore::PersonalRecoverySourceAttestationJournalStore(std::string activeProfileId,
                                                                               std::shared_ptr<SecureStorage> sessionStorage)
    : RecoveryJournalStore(std::move(activeProfileId), std::move(sessionStorage),
                           {kJournalKey, kForeignMessage, kReboundMessage, &allowed}) {}

}  // namespace qv::journals
