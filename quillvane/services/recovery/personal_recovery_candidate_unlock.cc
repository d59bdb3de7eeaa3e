#include "quillvane/services/recovery/personal_recovery_candidate_unlock.h"

#include <algorithm>
#include <cctype>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane_crypto/base32.h"

namespace qv::recovery {
namespace {

constexpr std::size_t kCandidateKeyLength = 32;
constexpr char kSourceAuthorityMismatch[] = "This device does not retain the complete source package for its candidate.";

const std::vector<std::string> kSelectionReceiptKeys = {
    "contract",
    "receipt_id",
    "request_digest",
    "canonical_principal_id",
    "expected_observation_version",
    "competing_set_digest",
    "selected_operation_id",
    "selected_candidate_umk_key_id",
    "selected_candidate_personal_dek_id",
    "resolved_artifact_receipt",
    "contribution_receipts",
    "selected_at"};

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string trimmed(const std::string& text) {
  const auto first = std::find_if(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
  const auto last = std::find_if(text.rbegin(), text.rend(), [](unsigned char c) { return !std::isspace(c); }).base();
  return first < last ? std::string(first, last) : std::string();
}

// Adds `key` unless an equal one is already there; every comparison runs
// over all bytes.
void collectDistinct(std::vector<crypto::SecretKey>& collected, const std::optional<crypto::SecretKey>& key) {
  if (!key) return;
  bool known = false;
  for (const crypto::SecretKey& held : collected) known = samePersonalCandidateKeyBytes(held, key) || known;
  if (!known) collected.push_back(*key);
}

bool sameText(const std::string& a, const std::optional<std::string>& b) { return b && a == *b; }

void requireAuthority(bool ok) {
  if (!ok) failCandidateResolution("candidate_source_authority_mismatch", kSourceAuthorityMismatch);
}

Json memberOf(const Json& document, const char* key) {
  const auto found = document.find(key);
  return found == document.end() ? Json() : *found;
}

PersonalRecoveryLocalAuthorityEvidence evidenceOf(recovery_hold::LocalRecoveryPendingKeyBundle bundle,
                                                  PersonalRecoveryHistoryResolutionInput input) {
  return PersonalRecoveryLocalAuthorityEvidence{std::move(bundle), std::move(input)};
}

}  // namespace

std::optional<crypto::SecretKey> decodePersonalRecoveryAccessCode(std::string_view text) {
  std::string compact;
  for (unsigned char c : text) {
    if (c == '-' || std::isspace(c)) continue;
    compact.push_back(static_cast<char>(std::toupper(c)));
  }
  const std::optional<crypto::Base32Decoded> decoded = crypto::decodeBase32Unpadded(compact);
  if (!decoded || decoded->bytes.size() != kCandidateKeyLength || decoded->leftoverBits != 0) return std::nullopt;
  return crypto::SecretKey(decoded->bytes);
}

bool samePersonalCandidateKeyBytes(const std::optional<crypto::SecretKey>& a,
                                   const std::optional<crypto::SecretKey>& b) {
  if (!a || !b) return false;
  const crypto::ByteView left = a->bytes();
  const crypto::ByteView right = b->bytes();
  std::size_t difference = left.size() ^ right.size();
  const std::size_t shorter = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shorter; ++i) difference |= static_cast<std::size_t>(left[i] ^ right[i]);
  return difference == 0;
}

PersonalRecoveryCandidateUnlocker::PersonalRecoveryCandidateUnlocker(
    std::shared_ptr<KeyWrapRemoteService> wraps, std::shared_ptr<keys::EpochKeyManager> keyManager,
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
    PersonalRecoveryResolutionInputLoader loadInput)
    : wraps_(std::move(wraps)),
      keyManager_(std::move(keyManager)),
      hold_(std::move(holdStore)),
      loadInput_(std::move(loadInput)) {}

Task<PersonalRecoveryCandidateKeys> PersonalRecoveryCandidateUnlocker::unlockCandidate(
    PersonalRecoveryCandidateAuthorization authorization, std::optional<std::string> secret) {
  if (!secret || isBlank(*secret)) {
    failCandidateResolution("candidate_unlock_required", authorization.label + " requires its " +
                                                             authorization.accessMethod + " or originating device.");
  }
  const std::optional<crypto::SecretKey> code = decodePersonalRecoveryAccessCode(*secret);
  // A password is tried as typed, then trimmed when that differs: a pasted
  // password often carries a stray blank.
  std::vector<std::string> passwords = {*secret};
  if (const std::string bare = trimmed(*secret); bare != *secret) passwords.push_back(bare);

  const std::vector<crypto::KeyWrapRecord> wraps = co_await wraps_->fetchUmkWraps();
  std::vector<crypto::SecretKey> umks;
  for (const crypto::KeyWrapRecord& wrap : wraps) {
    if (lowerAsciiText(wrap.keyId) != authorization.candidateUmkKeyId) continue;
    if (wrap.wrapType == "recovery") {
      const std::optional<crypto::SecretKey> opened =
          co_await keyManager_->unwrapRecoveryCandidateUmkExact(wrap, authorization.candidateUmkKeyId, std::nullopt,
                                                                code);
      collectDistinct(umks, opened);
    } else if (wrap.wrapType == "recovery_password") {
      for (const std::string& password : passwords) {
        const std::optional<crypto::SecretKey> opened = co_await keyManager_->unwrapRecoveryCandidateUmkExact(
            wrap, authorization.candidateUmkKeyId, crypto::SecretText(password), std::nullopt);
        collectDistinct(umks, opened);
        if (opened) break;
      }
    }
  }
  if (umks.size() != 1) {
    failCandidateResolution("candidate_unlock_failed",
                            authorization.label + " could not be unlocked with that recovery method.");
  }
  crypto::SecretKey dek = co_await unlockExactCandidateDek(authorization.candidatePersonalDekId,
                                                           authorization.candidateUmkKeyId, umks.front());
  PersonalRecoveryCandidateKeys keys;
  keys.candidateUmk = umks.front();
  keys.candidatePersonalDek = std::move(dek);
  co_return keys;
}

Task<crypto::SecretKey> PersonalRecoveryCandidateUnlocker::unlockExactCandidateDek(std::string dekId,
                                                                                   std::string umkKeyId,
                                                                                   crypto::SecretKey umk) {
  const std::vector<crypto::DekWrapRecord> wraps = co_await wraps_->fetchPersonalDekWrapCandidates(dekId);
  std::vector<crypto::SecretKey> deks;
  for (const crypto::DekWrapRecord& wrap : wraps) {
    const std::optional<crypto::SecretKey> opened =
        co_await keyManager_->unwrapRecoveryCandidatePersonalDekExact(wrap, umk, dekId, umkKeyId);
    collectDistinct(deks, opened);
  }
  if (deks.size() != 1) {
    failCandidateResolution("candidate_dek_unlock_failed", "The exact candidate Personal key could not be verified.");
  }
  co_return deks.front();
}

Task<crypto::SecretKey> PersonalRecoveryCandidateUnlocker::unlockCoveredDek(
    std::string dekId, std::vector<PersonalRecoveryCandidateAuthorization> authorizations,
    std::map<std::string, crypto::SecretKey> candidateUmks) {
  std::vector<crypto::SecretKey> deks;
  for (const PersonalRecoveryCandidateAuthorization& authorization : authorizations) {
    const auto umk = candidateUmks.find(authorization.operationId);
    if (umk == candidateUmks.end()) continue;
    std::optional<crypto::SecretKey> opened;
    try {
      crypto::SecretKey dek = co_await unlockExactCandidateDek(dekId, authorization.candidateUmkKeyId, umk->second);
      opened = std::move(dek);
    } catch (const PersonalRecoveryCandidateResolutionException&) {
      // This candidate does not cover the key; another may.
    }
    collectDistinct(deks, opened);
  }
  if (deks.size() != 1) {
    failCandidateResolution("server_history_key_unavailable",
                            "A retained Personal history key is unavailable. Recovery remains blocked.");
  }
  co_return deks.front();
}

Task<PersonalRecoveryLocalAuthorityEvidence> PersonalRecoveryCandidateUnlocker::validateLocalAuthority(
    recovery_hold::LocalRecoveryPendingState state, Json entry) {
  recovery_hold::LocalRecoveryPendingKeyBundle bundle = co_await hold_->readPendingBundleForRecovery(state.operationId);
  PersonalRecoveryHistoryResolutionInput input = co_await loadInput_();

  requireAuthority(state.phase == recovery_hold::LocalRecoveryPendingPhase::localHistoryCommitted);
  requireAuthority(state.sourcePreRekey.has_value() && state.sourcePreRekey->verifiedReadable);
  requireAuthority(bundle.operationId == state.operationId && bundle.sourceUmkKeyId == state.sourceUmkKeyId &&
                   bundle.candidateUmkKeyId == state.candidateUmkKeyId &&
                   bundle.candidatePersonalDekId == state.candidatePersonalDekId);
  requireAuthority(bundle.candidatePersonalDek.has_value() && bundle.backupUnlockSecret.has_value());
  const PersonalRecoveryResolutionBinding binding = input.binding();
  requireAuthority(binding.operationId == state.operationId && binding.profileId == state.profileId);
  requireAuthority(input.sourceBackupId == state.sourcePreRekey->backupId &&
                   input.sourceArtifactSha256 == state.sourcePreRekey->artifactSha256);
  requireAuthority(input.sourceHistoryCheckpoint == state.sourceHistoryCheckpoint &&
                   sameText(input.candidateHistoryCheckpoint, state.candidateHistoryCheckpoint));
  requireAuthority(entry.is_object() && memberOf(entry, "source_umk_key_id") == state.sourceUmkKeyId &&
                   memberOf(entry, "candidate_umk_key_id") == state.candidateUmkKeyId &&
                   state.candidatePersonalDekId &&
                   memberOf(entry, "candidate_personal_dek_id") == *state.candidatePersonalDekId);
  co_return evidenceOf(std::move(bundle), std::move(input));
}

void validatePersonalCandidateSelectionResponse(const Json& response,
                                                const recovery_hold::LocalRecoveryCandidateSelectionEvidence& evidence,
                                                const Json& request, const std::string& requestDigest) {
  const auto require = [](bool ok) {
    if (!ok) failMalformedCandidateResolution();
  };
  require(response.is_object() && response.size() == kSelectionReceiptKeys.size());
  for (const std::string& key : kSelectionReceiptKeys) require(response.contains(key));
  require(request.is_object() && memberOf(request, "expected_observation").is_object());
  const auto& selected = evidence.selectedPendingState;
  require(response["contract"] == "personal_recovery_candidate_selection_receipt.v1");
  require(isRecoveryUuid(response["receipt_id"]));
  require(response["request_digest"] == requestDigest);
  require(response["canonical_principal_id"] == memberOf(request, "canonical_principal_id"));
  require(response["expected_observation_version"] == memberOf(request["expected_observation"], "version"));
  require(response["competing_set_digest"] == memberOf(request, "competing_set_digest"));
  require(response["selected_operation_id"] == memberOf(request, "selected_operation_id"));
  require(response["selected_operation_id"] == selected.operationId);
  require(response["selected_candidate_umk_key_id"] == selected.candidateUmkKeyId);
  require(selected.candidatePersonalDekId &&
          response["selected_candidate_personal_dek_id"] == *selected.candidatePersonalDekId);
  require(response["resolved_artifact_receipt"].is_object() &&
          canonicalRecoveryDigest(response["resolved_artifact_receipt"]) ==
              canonicalRecoveryDigest(memberOf(request, "resolved_artifact_receipt")));
  require(response["contribution_receipts"].is_array() &&
          canonicalRecoveryDigest(response["contribution_receipts"]) ==
              canonicalRecoveryDigest(memberOf(request, "contribution_receipts")));
  require(isDateTimeText(response["selected_at"]));
}

}  // namespace qv::recovery
