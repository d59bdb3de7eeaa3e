// What the data-key prefetch asks of the key manager: whether a data key is
// already held in memory, and the resolution of a probe Epoch (which never
// queues the key again). An interface, so tests can hold or fail it.
#pragma once

#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {

class DekPrefetchKeySource {
 public:
  virtual ~DekPrefetchKeySource() = default;
  virtual bool holdsPersonalDek(const std::string& dekId) const = 0;
  virtual bool holdsWorkspaceDek(const std::string& dekId) const = 0;
  virtual Task<crypto::DekResolutionResult> resolveDekForEpoch(schema::EpochEntity probe) = 0;
};

// Over the session's key manager, which itself holds the prefetch service:
// the reference is weak so neither keeps the other alive. Once the manager is
// gone nothing is held and a resolution fails with crypto::StateError.
std::shared_ptr<DekPrefetchKeySource> keyManagerPrefetchSource(std::weak_ptr<EpochKeyManager> keyManager);

}  // namespace qv::keys
