// The identity ownership preflight of a pending recovery: the local alias
// candidates (retained backup and live database) sent to the server, its
// observation read strictly, and the server's view compared with the
// backup. Read-only on both sides; every failure carries a support-safe
// diagnostic and nothing the server said.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

namespace qv {
class QuillvaneApiService;
class SystemUserIdentityServiceImpl;
}  // namespace qv

namespace qv::recovery {

class LocalRecoverySourceBackupService;

inline constexpr char kIdentityOwnershipPreflightPath[] = "/portal/personal-recovery/identity-ownership-preflight/";
inline constexpr char kIdentityOwnershipPreflightRequestContract[] = "personal_identity_ownership_preflight_request.v1";
inline constexpr char kIdentityOwnershipPreflightContract[] = "personal_identity_ownership_preflight.v1";
inline constexpr char kIdentityOwnershipObservationContract[] = "personal_identity_ownership_observation.v1";
inline constexpr std::size_t kMaxIdentityAliasCandidates = 64;
inline constexpr std::size_t kMaxIdentityAliasResults = 128;
// Larger answers are refused before they are parsed.
inline constexpr std::size_t kMaxIdentityPreflightBody = 1 << 20;

struct PersonalIdentityOwnershipAliasResult {
  std::string aliasId;
  bool clientNominated = false;
  std::string classification;
  std::string safeAction;
  bool personalHistoryPresent = false;
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;
};

class PersonalIdentityOwnershipServerSnapshot {
 public:
  // crypto::FormatError on the first broken rule (some without a message).
  static PersonalIdentityOwnershipServerSnapshot fromJson(const nlohmann::ordered_json& response,
                                                          const std::vector<std::string>& aliasCandidates,
                                                          const std::string& canonicalPrincipalId);

  const std::string& version() const { return version_; }
  const std::vector<std::string>& aliasCandidates() const { return alias_candidates_; }
  const std::vector<std::string>& serverPrincipalAliases() const { return server_principal_aliases_; }
  const std::vector<PersonalIdentityOwnershipAliasResult>& results() const { return results_; }

 private:
  std::string version_;
  std::vector<std::string> alias_candidates_;
  std::vector<std::string> server_principal_aliases_;
  std::vector<PersonalIdentityOwnershipAliasResult> results_;
};

// In the order a comparison reports them.
enum class PersonalIdentityOwnershipEvidenceGap {
  serverAliasAbsentFromSourcePackage,
  serverHistoryAbsentFromSourcePackage,
};

class PersonalIdentityOwnershipPreflightComparison {
 public:
  PersonalIdentityOwnershipPreflightComparison(PersonalIdentityOwnershipServerSnapshot snapshot,
                                               std::vector<PersonalIdentityOwnershipEvidenceGap> gaps,
                                               std::vector<PersonalCryptoDiagnostic> diagnostics);

  const PersonalIdentityOwnershipServerSnapshot& snapshot() const { return snapshot_; }
  const std::vector<PersonalIdentityOwnershipEvidenceGap>& gaps() const { return gaps_; }
  const std::vector<PersonalCryptoDiagnostic>& diagnostics() const { return diagnostics_; }
  // No gap, some results, and every one bound to the principal.
  bool identitySatisfied() const;

 private:
  PersonalIdentityOwnershipServerSnapshot snapshot_;
  std::vector<PersonalIdentityOwnershipEvidenceGap> gaps_;
  std::vector<PersonalCryptoDiagnostic> diagnostics_;
};

// what(): "PersonalIdentityOwnershipPreflightException(<support code>)".
class PersonalIdentityOwnershipPreflightException : public std::runtime_error {
 public:
  explicit PersonalIdentityOwnershipPreflightException(PersonalCryptoDiagnostic diagnostic);
  const PersonalCryptoDiagnostic& diagnostic() const { return diagnostic_; }

 private:
  PersonalCryptoDiagnostic diagnostic_;
};

// The comparison of a server snapshot with the retained backup's evidence.
PersonalIdentityOwnershipPreflightComparison comparePersonalIdentityOwnership(
    PersonalIdentityOwnershipServerSnapshot snapshot, const std::vector<std::string>& sourceSystemAliasIds,
    const std::vector<std::string>& sourceHistoryAliasIds);

class PersonalIdentityOwnershipPreflightClient {
 public:
  // std::invalid_argument "Identity ownership preflight is not configured."
  // unless `canonicalPrincipalId` is a valid identity value.
  PersonalIdentityOwnershipPreflightClient(std::shared_ptr<QuillvaneApiService> api, std::string canonicalPrincipalId,
                                           std::filesystem::path databasePath,
                                           std::shared_ptr<SystemUserIdentityServiceImpl> systemUsers,
                                           std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup);
  virtual ~PersonalIdentityOwnershipPreflightClient() = default;

  // One request; changes nothing. Throws only
  // PersonalIdentityOwnershipPreflightException.
  virtual Task<PersonalIdentityOwnershipPreflightComparison> inspectAndCompare();

 private:
  std::shared_ptr<QuillvaneApiService> api_;
  std::string canonical_principal_id_;
  std::filesystem::path database_path_;
  std::shared_ptr<SystemUserIdentityServiceImpl> system_users_;
  std::shared_ptr<LocalRecoverySourceBackupService> source_backup_;
};

}  // namespace qv::recovery
