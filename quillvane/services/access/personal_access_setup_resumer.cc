#include "quillvane/services/access/personal_access_setup_resumer.h"

#include <utility>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/errors.h"

namespace qv {

namespace {

constexpr const char* kResolveCheckFirst = "Resolve the current Data access check before finishing setup.";
constexpr const char* kSetupChanged = "Access setup changed. Check Data access again.";
constexpr const char* kNoPortableSetup = "Portable Personal setup is unavailable.";
constexpr const char* kNotVerified = "Setup completion has not been verified. Try finishing setup again.";
constexpr const char* kUnlockOriginal = "Unlock the original access key in Data access to finish setup.";
constexpr const char* kNotMatched = "The saved setup data could not be matched. Open Data access.";

bool isDone(PersonalAuthorityState state, bool notSetUpCounts) {
  return state == PersonalAuthorityState::notRequired || state == PersonalAuthorityState::restored ||
         (notSetUpCounts && state == PersonalAuthorityState::notSetUp);
}

}  // namespace

PersonalAccessSetupUnlockRequired::PersonalAccessSetupUnlockRequired(PersonalAccessSetupStagingReceipt receipt)
    : std::runtime_error("Unlock the staged Personal setup's access method to continue."),
      receipt_(std::move(receipt)) {}

PersonalAccessSetupResumer::PersonalAccessSetupResumer(Collaborators with) : with_(std::move(with)) {}

Task<PersonalAuthorityStatus> PersonalAccessSetupResumer::resume() {
  auto start = [this]() { return run(); };
  co_return co_await running_.run(0, std::move(start));
}

Task<PersonalAuthorityStatus> PersonalAccessSetupResumer::run() {
  const PersonalAuthorityStatus gate = co_await with_.lifecycle->run();
  if (isDone(gate.state, true)) co_return gate;
  if (gate.state != PersonalAuthorityState::setupInProgress) throw crypto::StateError(kResolveCheckFirst);
  const PersonalDataAccessObservation seen = co_await with_.observe();
  if (seen.state != PersonalDataAccessState::setupInProgress) throw crypto::StateError(kSetupChanged);
  if (seen.setupRequestId && seen.personalDekWrapId) co_return co_await resumeStaged(seen);
  co_return co_await resumeLocal(seen);
}

Task<PersonalAuthorityStatus> PersonalAccessSetupResumer::resumeStaged(const PersonalDataAccessObservation& seen) {
  if (!with_.staging) throw crypto::StateError(kNoPortableSetup);
  const PersonalAccessSetupStagingReceipt receipt = co_await with_.staging->fetch(*seen.setupRequestId);
  const bool same = receipt.requestId == *seen.setupRequestId && receipt.umkKeyId == seen.umkKeyId &&
                    receipt.dekId == seen.dekId && receipt.personalDekWrapId == *seen.personalDekWrapId;
  if (!same) throw crypto::StateError(kSetupChanged);

  const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk(seen.umkKeyId);
  const crypto::DekResolutionResult dek = co_await with_.keyManager->resolvePersonalDekById(receipt.dekId);
  const bool held = umk && umk->keyId == seen.umkKeyId && dek.status == crypto::DekResolutionStatus::ok && dek.key;
  if (!held) throw PersonalAccessSetupUnlockRequired(receipt);

  co_await with_.finisher->finish(receipt.personalDekWrap, receipt);
  const PersonalAuthorityStatus after = co_await with_.lifecycle->run();
  if (!isDone(after.state, true)) throw crypto::StateError(kNotVerified);
  co_return after;
}

Task<PersonalAuthorityStatus> PersonalAccessSetupResumer::resumeLocal(const PersonalDataAccessObservation& seen) {
  const std::optional<keys::ResolvedKey> umk = co_await with_.keyManager->resolveUmk();
  if (!umk || umk->keyId != seen.umkKeyId) throw crypto::StateError(kUnlockOriginal);

  const std::vector<crypto::DekWrapRecord> local = co_await with_.loadLocalPersonalDekWraps();
  std::vector<crypto::DekWrapRecord> kept;
  for (const crypto::DekWrapRecord& wrap : local) {
    if (wrap.domain != "personal" || wrap.accessKeyId != seen.umkKeyId) continue;
    if (seen.dekId && wrap.dekId != *seen.dekId) continue;
    kept.push_back(wrap);
  }
  if (kept.size() != 1) throw crypto::StateError(kNotMatched);

  co_await with_.finisher->finish(kept.front(), std::nullopt);
  const PersonalAuthorityStatus after = co_await with_.lifecycle->run();
  // Without a staging the gate must see the set-up itself.
  if (!isDone(after.state, false)) throw crypto::StateError(kNotVerified);
  co_return after;
}

}  // namespace qv
