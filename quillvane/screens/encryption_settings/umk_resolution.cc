#include "quillvane/screens/encryption_settings/umk_resolution.h"

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::encryption_settings {

Task<std::optional<keys::ResolvedKey>> resolveCurrentUmk(keys::EpochKeyManager& keyManager) {
  std::optional<keys::ResolvedKey> held = co_await keyManager.resolveUmk();
  if (held) co_return held;
  schema::EpochEntity blank;
  blank.start = SystemClock::instance().now();
  blank.isEncrypted = true;
  blank.visibility = "private";
  co_return co_await keyManager.resolveForEpoch(std::move(blank));
}

}  // namespace qv::encryption_settings
