// The start-up's default choice of profile: the remembered profile signed in
// when its tokens are still valid or refreshable and the registry maps the
// token's account to it, else logged out; none when nothing is remembered.
// Never fails: every error answers logged out or no selection.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di_host.h"
#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"
#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"
#include "quillvane/services/profile/registry/local_profile_registry.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

struct RememberedProfileSelection {
  std::string profileId;
  bool authenticated = false;

  friend bool operator==(const RememberedProfileSelection&, const RememberedProfileSelection&) = default;
};

// The one mapped profile that holds durable data while the registry points
// at a bootstrap profile that does not; otherwise none.
std::optional<std::string> selectDurableProfileRecovery(const std::set<std::string>& profilesWithDurableData,
                                                        const LocalProfileRegistry& registry);

class StartupProfileSelection {
 public:
  // Every collaborator must outlive the selection's tasks.
  StartupProfileSelection(std::shared_ptr<SecureStorage> deviceStore, const AppConfig& deviceConfiguration,
                          ProfileSessionBootstrap& bootstrap, LegacyProfileMigrationService& migration,
                          HttpSend send, const Clock& clock);

  Task<std::optional<RememberedProfileSelection>> preflightRememberedProfile();

 private:
  Task<std::optional<RememberedProfileSelection>> rememberedSelection();
  Task<std::optional<RememberedProfileSelection>> bootstrapSelection(std::string bootstrapId,
                                                                     LocalProfileRegistry registry);
  Task<std::optional<std::string>> durableRecoveryProfile(const LocalProfileRegistry& registry);
  Task<RememberedProfileSelection> preflightProfileSelection(std::string profileId, LocalProfileRegistry registry);
  Task<std::optional<RememberedProfileSelection>> restoreImportedDefaultSession(std::string bootstrapId);
  Task<std::optional<RememberedProfileSelection>> repairEmptyMappedProfileAtStartup(std::string accessToken,
                                                                                    std::string mappedProfileId,
                                                                                    LocalProfileRegistry registry);
  // The stored access token while it is valid, else a refreshed one, else none.
  Task<std::optional<std::string>> validAccessToken(std::string profileId);

  bool profileDirectoryExists(const std::string& profileId) const;
  std::filesystem::path entryDatabaseFile(const std::string& profileId) const;

  std::shared_ptr<SecureStorage> device_store_;
  const AppConfig& device_configuration_;
  ProfileSessionBootstrap& bootstrap_;
  LegacyProfileMigrationService& migration_;
  HttpSend send_;
  const Clock& clock_;
};

}  // namespace qv
