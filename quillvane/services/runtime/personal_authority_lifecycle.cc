#include "quillvane/services/runtime/personal_authority_lifecycle.h"

#include <utility>

#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"

namespace qv {

bool PersonalAuthorityStatus::needsAttention() const {
  switch (state) {
    case PersonalAuthorityState::notRequired:
    case PersonalAuthorityState::notSetUp:
    case PersonalAuthorityState::restored:
      return false;
    default:
      return true;
  }
}

bool PersonalAuthorityStatus::allowsLocalReadCache() const {
  if (!needsAttention()) return true;
  if (state == PersonalAuthorityState::pending) return reasonCode == "authority_observation_unavailable";
  if (state == PersonalAuthorityState::contained) return reasonCode == "authority_server_conflict";
  return false;
}

Task<void> PersonalAuthorityReconstructionLifecycle::assertLocalReadCacheAllowed() const {
  PersonalAuthorityStatus current = status();
  if (!current.allowsLocalReadCache()) throw PersonalAuthorityReconstructionSyncException(std::move(current));
  co_return;
}

Task<void> PersonalAuthorityReconstructionLifecycle::assertOrdinarySyncAllowed() const {
  PersonalAuthorityStatus current = status();
  if (current.needsAttention()) throw PersonalAuthorityReconstructionSyncException(std::move(current));
  co_return;
}

bool personalAuthorityPasses(const PersonalAuthorityReconstructionLifecycle* lifecycle) {
  return lifecycle == nullptr || !lifecycle->status().needsAttention();
}

}  // namespace qv
