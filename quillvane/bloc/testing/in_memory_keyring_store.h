// For display tests of screens over the Epoch store: a real entry database
// file in a temporary folder and a real store, with the profile's keys in an
// in-memory keyring and a log whose lines can be read. The fixture builds
// `store_` itself, with the collaborators it needs.
#pragma once

#include <memory>
#include <string>

#include "base/ids/uuid.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class InMemoryKeyringStore {
 protected:
  TempDir dir_;
  std::string profileId_ = "p_" + generateUuidV4();
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<InMemorySecureStorage>();
  std::shared_ptr<ProfileScopedSecureStorage> storage_ =
      std::make_shared<ProfileScopedSecureStorage>(profileId_, keyring_);
  std::string file_ = dir_.file("local.sqlite").string();
  std::shared_ptr<schema::Database> database_ =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file_));
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<keys::EpochKeyManager> keyManager_ =
      std::make_shared<keys::EpochKeyManager>(storage_, logger_, keys::EpochKeyManagerOptions{.database = database_});
  std::shared_ptr<epochs::EpochPrivacyService> privacy_ = epochs::EpochPrivacyService::overKeyManager(keyManager_);
  std::shared_ptr<WorkspaceFilterBloc> filter_ = std::make_shared<WorkspaceFilterBloc>();
  std::shared_ptr<EpochsBloc> store_;

  // The store's collaborators over the members above, for user "user-1" with
  // the encryption setting off; a fixture adds what it needs and creates it.
  EpochsBlocCollaborators storeCollaborators(const Clock& clock) const {
    EpochsBlocCollaborators collaborators;
    collaborators.database = database_;
    collaborators.workspaceFilterBloc = filter_;
    collaborators.keyManager = keyManager_;
    collaborators.privacyService = privacy_;
    collaborators.log = logger_;
    collaborators.clock = &clock;
    collaborators.currentUserId = []() -> Task<std::string> { co_return "user-1"; };
    collaborators.readEncryptionEnabledForTesting = [] { return false; };
    return collaborators;
  }
};

}  // namespace qv::test
