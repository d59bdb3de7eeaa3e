#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"

#include <array>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

constexpr std::array<const char*, 3> kPhaseNames = {"prepareRequested", "commitRequested", "readbackRequired"};

constexpr const char* kCheckpointChallengeMessage = "Malformed UMK lineage journal challenge.";
constexpr const char* kCheckpointCommitMessage = "Malformed UMK lineage journal commit.";

// Base64url without padding: non-empty, only the URL alphabet.
bool isByteString(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isExactly(const Json& value, std::string_view text) { return value.is_string() && value == text; }

bool validSelection(const Json& selection) {
  if (!access::exactKeys(selection, {"contract", "canonical_principal_id", "pointer_generation", "current_umk_key_id",
                                     "source_authority_anchor_id", "source_authority_anchor_digest",
                                     "source_umk_key_id", "source_public_key_record_id",
                                     "source_public_key_record_generation", "keypair_algorithm",
                                     "source_public_key_sha256", "source_private_key_wrap_sha256",
                                     "source_keypair_record_digest", "checkpoint_precondition_version"})) {
    return false;
  }
  const Json& recordGeneration = selection["source_public_key_record_generation"];
  return isExactly(selection["contract"], "personal_umk_authority_checkpoint_selection.v1") &&
         selection["canonical_principal_id"].is_string() && access::isGeneration(selection["pointer_generation"]) &&
         access::isCanonicalUuid(selection["current_umk_key_id"]) &&
         selection["current_umk_key_id"] == selection["source_umk_key_id"] &&
         access::isCanonicalUuid(selection["source_authority_anchor_id"]) &&
         access::isCanonicalUuid(selection["source_public_key_record_id"]) &&
         recordGeneration.is_number_integer() && recordGeneration == 1 &&
         isExactly(selection["keypair_algorithm"], "X25519") &&
         access::isDigest(selection["source_authority_anchor_digest"]) &&
         access::isDigest(selection["source_public_key_sha256"]) &&
         access::isDigest(selection["source_private_key_wrap_sha256"]) &&
         access::isDigest(selection["source_keypair_record_digest"]) &&
         access::isDigest(selection["checkpoint_precondition_version"]);
}

void noDocumentChecks(const Json&) {}

void checkCheckpointDocuments(const Json& journal) {
  const Json& challenge = journal["challenge"];
  if (!challenge.is_null() &&
      !validCheckpointChallenge(challenge, journal["prepare_request"]["request_id"].get<std::string>())) {
    throw crypto::FormatError(kCheckpointChallengeMessage);
  }
  const Json& commit = journal["commit_request"];
  if (!commit.is_null() && !validCheckpointCommit(commit, challenge)) {
    throw crypto::FormatError(kCheckpointCommitMessage);
  }
}

}  // namespace

bool validCheckpointChallenge(const Json& challenge, const std::string& requestId) {
  if (!access::exactKeys(challenge, {"contract", "request_id", "request_digest", "challenge_id", "selection",
                                     "server_ephemeral_public_key", "hkdf_salt", "aes_gcm_nonce",
                                     "encrypted_proof_secret", "issued_at", "expires_at", "challenge_digest"})) {
    return false;
  }
  return isExactly(challenge["contract"], "personal_umk_authority_checkpoint_challenge.v1") &&
         isExactly(challenge["request_id"], requestId) && access::isDigest(challenge["request_digest"]) &&
         access::isDigest(challenge["challenge_digest"]) && access::isCanonicalUuid(challenge["challenge_id"]) &&
         validSelection(challenge["selection"]) && access::isCanonicalTimestamp(challenge["issued_at"]) &&
         access::isCanonicalTimestamp(challenge["expires_at"]) &&
         isByteString(challenge["server_ephemeral_public_key"]) && isByteString(challenge["hkdf_salt"]) &&
         isByteString(challenge["aes_gcm_nonce"]) && isByteString(challenge["encrypted_proof_secret"]);
}

bool validCheckpointCommit(const Json& commit, const Json& challenge) {
  if (!challenge.is_object() ||
      !access::exactKeys(commit, {"contract", "request_id", "challenge_id", "challenge_digest", "proof_secret"})) {
    return false;
  }
  return isExactly(commit["contract"], "personal_umk_authority_checkpoint_commit_request.v1") &&
         commit["request_id"] == challenge["request_id"] && commit["challenge_id"] == challenge["challenge_id"] &&
         commit["challenge_digest"] == challenge["challenge_digest"] && isByteString(commit["proof_secret"]);
}

const PossessionProofNames& SourceAuthorityEnrollmentNames::names() {
  static const PossessionProofNames names{"personal_source_authority_enrollment_journal_v1",
                                          "personal_source_authority_enrollment_journal.v1",
                                          "personal_source_authority_enrollment_prepare_request.v1",
                                          "Malformed authority enrollment journal.",
                                          "Authority enrollment journal belongs to another profile.",
                                          "Authority enrollment journal cannot be rebound.",
                                          &noDocumentChecks};
  return names;
}

const PossessionProofNames& UmkAuthorityCheckpointNames::names() {
  static const PossessionProofNames names{"personal_umk_authority_checkpoint_journal_v1",
                                          "personal_umk_authority_checkpoint_journal.v1",
                                          "personal_umk_authority_checkpoint_prepare_request.v1",
                                          "Malformed UMK lineage journal.",
                                          "UMK lineage journal belongs to another profile.",
                                          "UMK lineage journal cannot be rebound.",
                                          &checkCheckpointDocuments};
  return names;
}

template <class Kind>
const JournalDescription& PossessionProofJournal<Kind>::description() {
  static const JournalDescription description = [] {
    const PossessionProofNames& names = Kind::names();
    JournalDescription d;
    d.storageKey = names.storageKey;
    d.contract = names.contract;
    d.phases.assign(kPhaseNames.begin(), kPhaseNames.end());
    const std::string prepareContract = names.prepareContract;
    d.binding = {"prepare_request", 0, [prepareContract](const Json& request, const Json&) {
                   return access::exactKeys(request, {"contract", "request_id"}) &&
                          isExactly(request["contract"], prepareContract) &&
                          access::isCanonicalUuid(request["request_id"]);
                 }};
    d.laterDocuments = {{"challenge", 1, {}}, {"commit_request", 1, {}}, {"commit_response", 2, {}}};
    d.malformedMessage = names.malformedMessage;
    d.reboundMessage = names.reboundMessage;
    d.foreignProfileMessage = names.foreignProfileMessage;
    d.stepRule = sameOrNextStep;
    // After the phase consistency, as the journal's last rule.
    d.extraValidation = names.checkDocuments;
    return d;
  }();
  return description;
}

template <class Kind>
PossessionProofJournal<Kind>::PossessionProofJournal(std::string profileId, PossessionProofPhase phase,
                                                     Json prepareRequest, Json challenge, Json commitRequest,
                                                     Json commitResponse)
    : profileId_(std::move(profileId)),
      phase_(phase),
      prepareRequest_(std::move(prepareRequest)),
      challenge_(std::move(challenge)),
      commitRequest_(std::move(commitRequest)),
      commitResponse_(std::move(commitResponse)) {}

template <class Kind>
PossessionProofJournal<Kind> PossessionProofJournal<Kind>::prepare(std::string profileId, std::string requestId) {
  Json request = Json::object();
  request["contract"] = Kind::names().prepareContract;
  request["request_id"] = std::move(requestId);
  return PossessionProofJournal(std::move(profileId), PossessionProofPhase::prepareRequested, std::move(request),
                                nullptr, nullptr, nullptr);
}

template <class Kind>
std::string PossessionProofJournal<Kind>::requestId() const {
  const auto found = prepareRequest_.find("request_id");
  return found != prepareRequest_.end() && found->is_string() ? found->template get<std::string>() : std::string();
}

template <class Kind>
PossessionProofJournal<Kind> PossessionProofJournal<Kind>::withCommit(Json challenge, Json commitRequest) const {
  return PossessionProofJournal(profileId_, PossessionProofPhase::commitRequested, prepareRequest_,
                                std::move(challenge), std::move(commitRequest), nullptr);
}

template <class Kind>
PossessionProofJournal<Kind> PossessionProofJournal<Kind>::withResponse(Json commitResponse) const {
  return PossessionProofJournal(profileId_, PossessionProofPhase::readbackRequired, prepareRequest_, challenge_,
                                commitRequest_, std::move(commitResponse));
}

template <class Kind>
Json PossessionProofJournal<Kind>::toJson() const {
  Json document = Json::object();
  document["contract"] = Kind::names().contract;
  document["profile_id"] = profileId_;
  document["phase"] = kPhaseNames[static_cast<std::size_t>(phase_)];
  document["prepare_request"] = prepareRequest_;
  document["challenge"] = challenge_;
  document["commit_request"] = commitRequest_;
  document["commit_response"] = commitResponse_;
  return document;
}

template <class Kind>
PossessionProofJournal<Kind> PossessionProofJournal<Kind>::fromJson(const Json& document,
                                                                    const JournalBinding& binding) {
  const Json valid = validateJournalDocument(description(), binding, document);
  return PossessionProofJournal(valid["profile_id"].get<std::string>(),
                                static_cast<PossessionProofPhase>(journalStep(description(), valid)),
                                valid["prepare_request"], valid["challenge"], valid["commit_request"],
                                valid["commit_response"]);
}

template <class Kind>
PossessionProofJournalStore<Kind>::PossessionProofJournalStore(std::string profileId,
                                                               std::shared_ptr<SecureStorage> storage)
    : store_(JournalBinding{std::move(profileId), std::nullopt}, std::move(storage)) {}

template class PossessionProofJournal<SourceAuthorityEnrollmentNames>;
template class PossessionProofJournal<UmkAuthorityCheckpointNames>;
template class PossessionProofJournalStore<SourceAuthorityEnrollmentNames>;
template class PossessionProofJournalStore<UmkAuthorityCheckpointNames>;

}  // namespace qv::journals
