#include "quillvane/services/runtime/personal_authority_lifecycle.h"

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

bool personalAuthorityPasses(const PersonalAuthorityReconstructionLifecycle* lifecycle) {
  return lifecycle == nullptr || !lifecycle->status().needsAttention();
}

}  // namespace qv
