// The guard before every HTTP upload: with encryption required, every Epoch
// row of the changeset must be sealed under the active data key, or nothing
// of the scope goes out in that pass. It lets the changeset through
// unchanged, or refuses it (personal diagnostics for private-personal rows,
// plain errors for team data).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {
class AppLogger;
}

namespace qv::sync::http {

using DekResolver = std::function<Task<crypto::DekResolutionResult>(schema::EpochEntity)>;

struct UploadEncryptionGuardSources {
  // The encryption preference; throws when it cannot be read.
  std::function<bool()> encryptionPreference;
  // Whether the HTTP sync switch is on.
  std::function<bool()> httpSwitchOn;
  // The key manager's data-key resolution; throws when there is no key manager.
  std::function<DekResolver()> keyManager;
  // Either may be absent (not configured).
  std::function<Task<std::optional<std::string>>()> activePersonalDekId;
  std::function<Task<std::optional<std::string>>(std::string)> activeWorkspaceDekId;
};

// One per guard run: each active data-key id is fetched at most once.
struct ActiveDekLookupState {
  bool personalLookedUp = false;
  std::optional<std::string> activePersonalDekId;
  std::map<std::string, std::optional<std::string>> activeWorkspaceDekIds;
  // Fetches made, for the one-per-key promise.
  int personalFetches = 0;
  int workspaceFetches = 0;
};

class UploadEncryptionGuard {
 public:
  UploadEncryptionGuard(UploadEncryptionGuardSources sources, std::shared_ptr<AppLogger> log);

  // Encryption is required unless the preference reads false and the HTTP
  // switch is off; an unreadable preference requires it.
  bool encryptionRequired() const;
  // The same changeset, or a refusal. `lookups` receives the run's state.
  Task<schema::Changeset> filterUploadableEncryptedEpochs(schema::Changeset changeset, bool isPersonal,
                                                          ActiveDekLookupState* lookups = nullptr);
  Task<bool> encryptedUploadUsesActiveDek(schema::EpochEntity probe, ActiveDekLookupState& state);

 private:
  UploadEncryptionGuardSources sources_;
  std::shared_ptr<AppLogger> log_;
};

}  // namespace qv::sync::http
