// LocalProfileRegistry: which local profiles exist and to whom they belong, as
// one immutable value; every change gives a new value. A value read from a
// document always holds the invariants: valid profile ids only, no profile
// mapped to two principals, a bootstrap id that is no mapped profile, an
// active id that is mapped or the bootstrap id, separate principals mapped.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

enum class LegacyProfileState { unknown, unassigned };

class LocalProfileRegistry {
 public:
  using Mapping = std::vector<std::pair<std::string, std::string>>;  // principal → profile, insertion order

  // The empty registry.
  LocalProfileRegistry() = default;

  // Absent or empty text gives the empty registry. Throws FormatError with the
  // message of the first broken rule; a stale active id is read as absent.
  static LocalProfileRegistry fromJsonString(const std::optional<std::string>& text);
  // Whether reading `text` dropped a stored active id, so the stored document
  // differs from what it reads as. Throws as fromJsonString.
  static bool dropsStaleActiveProfile(const std::optional<std::string>& text);
  // The version-2 document, without white space.
  std::string toJsonString() const;

  const Mapping& profileIdByCanonicalPrincipalId() const { return mapping_; }
  const std::optional<std::string>& bootstrapProfileId() const { return bootstrap_profile_id_; }
  const std::optional<std::string>& activeProfileId() const { return active_profile_id_; }
  LegacyProfileState legacyState() const { return legacy_state_; }
  const std::vector<std::string>& separatePrincipals() const { return separate_principals_; }

  std::set<std::string> profileIds() const;
  std::optional<std::string> profileIdFor(const std::string& principal) const;
  bool isMappedProfile(const std::string& profileId) const;
  bool isSeparate(const std::string& principal) const;

  LocalProfileRegistry withProfile(const std::string& principal, const std::string& profileId,
                                   bool keepSeparate) const;
  LocalProfileRegistry withBootstrapProfile(const std::string& profileId) const;
  LocalProfileRegistry withActiveProfile(std::optional<std::string> profileId) const;
  LocalProfileRegistry claimBootstrapProfile(const std::string& principal, const std::string& bootstrapId) const;
  LocalProfileRegistry replaceMappingWithBootstrap(const std::string& principal,
                                                   const std::string& bootstrapId) const;

  friend bool operator==(const LocalProfileRegistry&, const LocalProfileRegistry&) = default;

 private:
  struct Parsed;
  static Parsed parse(const std::string& text);
  void setMapping(const std::string& principal, const std::string& profileId);

  Mapping mapping_;
  std::optional<std::string> bootstrap_profile_id_;
  std::optional<std::string> active_profile_id_;
  LegacyProfileState legacy_state_ = LegacyProfileState::unknown;
  std::vector<std::string> separate_principals_;
};

}  // namespace qv
