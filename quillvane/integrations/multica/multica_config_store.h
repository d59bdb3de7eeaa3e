// MulticaConfigStore: the profile's Multica set-up in its live preferences
// ("multica.configuration_v2", "multica.enabled", and the older
// "multica.server_url" and "multica.workspace_id", still written) and the
// personal access token in its scoped secure storage. Reads the older
// two-key form and turns it into the document. Holds no state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/integrations/multica/multica_configuration.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::multica {

inline constexpr char kMulticaConfigurationKey[] = "multica.configuration_v2";
inline constexpr char kMulticaEnabledKey[] = "multica.enabled";
inline constexpr char kMulticaServerUrlKey[] = "multica.server_url";
inline constexpr char kMulticaWorkspaceIdKey[] = "multica.workspace_id";
inline constexpr char kMulticaTokenKey[] = "multica_personal_access_token";

class MulticaConfigStore {
 public:
  MulticaConfigStore(std::shared_ptr<PreferenceStore> preferences, std::shared_ptr<SecureStorage> secureStorage);
  virtual ~MulticaConfigStore() = default;

  // FormatError for a document that is not one or names no acceptable
  // server origin; none without a set-up. May rewrite the stored document.
  virtual Task<std::optional<MulticaConfiguration>> loadConfiguration();
  // None without a configuration or without a token.
  virtual Task<std::optional<MulticaCredentials>> loadCredentials();
  // Token first, then the document and the two older keys; a failing write
  // fails the save and the writes before it stay.
  virtual Task<void> saveConfiguration(MulticaConfiguration configuration, std::string personalAccessToken);
  // Everything but the on/off setting.
  virtual Task<void> clear();
  virtual Task<bool> loadEnabled();
  virtual Task<void> setEnabled(bool enabled);

 private:
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<SecureStorage> secure_storage_;
};

}  // namespace qv::multica
