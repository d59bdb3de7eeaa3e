// The local identity of a profile: which of its system users is the one the
// application shows and writes new Epochs for (creating one when there is
// none), the tie of all of them to the signed-in account's canonical
// principal, the refusal of users that belong to another account, the merged
// personal information of the aliases, and the user the account's HTTP sync
// designates. Linking is one transaction whose check runs before any write,
// so a foreign user leaves every row as it was. Holds no state but the
// process-wide memo of the last logged selection per database. Loop thread
// only.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/identity/system_user_identity.h"
#include "quillvane/services/recovery/local_identity_ownership_evidence.h"

namespace qv {

class PreferenceStore;

// A local system user already tied to another account's principal.
class ForeignSystemUserIdentityException : public StateError {
 public:
  ForeignSystemUserIdentityException() : StateError("Local system user is already attached to another account.") {}
};

inline constexpr char kCanonicalPrincipalUnavailable[] = "Canonical principal is unavailable.";

// "quillvane_http_preferred_system_user_v1::<principal>::<node id>".
std::string rememberedHttpUserKey(const std::string& canonicalId, const std::string& nodeId);

class SystemUserIdentityServiceImpl final : public SystemUserIdentityService {
 public:
  // `preferences`: the process-wide store of the remembered HTTP user; without
  // one nothing is remembered.
  SystemUserIdentityServiceImpl(std::shared_ptr<schema::Database> database, std::shared_ptr<AppLogger> log,
                                std::shared_ptr<PreferenceStore> preferences = nullptr);

  Task<SystemUserResolution> resolvePreferredSystemUser(std::optional<std::string> authoritativeCanonicalId,
                                                        bool linkAllAliasesToAuthoritativeCanonical) override;
  Task<schema::UserPersonalInformationEntity> resolveMergedPersonalInformation(std::vector<std::string> aliasIds,
                                                                               std::string userId) override;
  // FormatError for an empty id; ForeignSystemUserIdentityException for a
  // system user tied to another principal.
  Task<void> validateAliasesForCanonical(std::string canonicalId);
  // `receivedUsers`: the `users` rows of a received personal-scope changeset.
  // True when the remembered user was set or removed.
  Task<bool> rememberHttpPrincipalUser(std::string canonicalId, std::vector<nlohmann::json> receivedUsers);
  // The live system users and the owners of private Epochs outside any
  // workspace (soft-deleted ones included). FormatError for a blank id;
  // crypto::FormatError "Local identity evidence is malformed." for an id
  // that is no valid alias.
  Task<recovery::LocalIdentityOwnershipEvidence> readOwnershipEvidence(std::string canonicalId);

  // The factory the service container registers.
  static SystemUserIdentityFactory factory(std::function<std::shared_ptr<PreferenceStore>()> preferences);

 private:
  struct Scored;

  Task<schema::UserEntity> selectPreferredSystemUser(std::vector<schema::UserEntity> users,
                                                     std::optional<std::string> authoritative);
  Task<std::vector<Scored>> scoreUsers(const std::vector<schema::UserEntity>& users);
  Task<std::optional<std::string>> countingRememberedUser(const std::vector<schema::UserEntity>& users,
                                                          const std::optional<std::string>& target);
  Task<bool> linkAliases(std::string canonicalId);
  Task<bool> linkAliasesInTransaction(std::string canonicalId);
  void logSelection(const std::optional<std::string>& authoritative, const std::vector<Scored>& ordered);
  std::optional<std::string> rememberedKey(const std::string& canonicalId) const;

  std::shared_ptr<schema::Database> database_;
  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<PreferenceStore> preferences_;
};

}  // namespace qv
