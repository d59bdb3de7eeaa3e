#include "quillvane/services/access/protected_presentation_resolution.h"

#include <optional>
#include <utility>

#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv::access {

Task<crypto::DekResolutionResult> resolveDekForProtectedPresentation(schema::EpochEntity epoch,
                                                                     keys::EpochKeyManager& keyManager,
                                                                     ExpectedHoldReporter onExpectedHold) {
  std::optional<std::string> heldFor;
  try {
    co_return co_await keyManager.resolveDekForEpoch(std::move(epoch));
  } catch (const PersonalAccessHold& hold) {
    heldFor = hold.holdReason();
  }
  if (onExpectedHold) onExpectedHold(*heldFor);
  co_return crypto::DekResolutionResult::failure(crypto::DekResolutionStatus::remoteUnavailable);
}

}  // namespace qv::access
