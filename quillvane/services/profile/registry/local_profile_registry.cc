#include "quillvane/services/profile/registry/local_profile_registry.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quillvane/config/profile_id.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kInvalidRegistry[] = "Invalid profile registry.";
constexpr char kInvalidMappings[] = "Invalid profile registry mappings.";
constexpr char kInvalidMapping[] = "Invalid profile registry mapping.";
constexpr char kAliases[] = "Profile registry aliases two principals.";
constexpr char kInvalidBootstrap[] = "Invalid Default local profile in registry.";
constexpr char kInvalidActive[] = "Invalid active profile in registry.";
constexpr char kInvalidSeparate[] = "Invalid separate profile decisions.";

bool isValidIdValue(const Json& value) {
  return value.is_string() && isValidProfileId(value.get_ref<const std::string&>());
}

Json parseObject(const std::string& text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error&) {
    throw FormatError(kInvalidRegistry);
  }
  if (!document.is_object()) throw FormatError(kInvalidRegistry);
  return document;
}

int readVersion(const Json& document) {
  auto version = document.find("version");
  if (version == document.end() || !version->is_number()) throw FormatError(kInvalidRegistry);
  double number = version->get<double>();
  if (number != 1 && number != 2) throw FormatError(kInvalidRegistry);
  return static_cast<int>(number);
}

const Json* member(const Json& document, const char* name) {
  auto found = document.find(name);
  if (found == document.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

struct LocalProfileRegistry::Parsed {
  LocalProfileRegistry registry;
  bool droppedActive = false;
};

LocalProfileRegistry::Parsed LocalProfileRegistry::parse(const std::string& text) {
  Parsed parsed;
  LocalProfileRegistry& registry = parsed.registry;
  const Json document = parseObject(text);
  const int version = readVersion(document);

  auto mappings = document.find("profile_id_by_canonical_principal_id");
  if (mappings == document.end() || !mappings->is_object()) throw FormatError(kInvalidMappings);
  std::set<std::string> seen_profiles;
  for (const auto& [principal, profile] : mappings->items()) {
    if (isBlank(principal) || !isValidIdValue(profile)) throw FormatError(kInvalidMapping);
    const auto& profile_id = profile.get_ref<const std::string&>();
    if (!seen_profiles.insert(profile_id).second) throw FormatError(kAliases);
    registry.mapping_.emplace_back(principal, profile_id);
  }

  if (version == 2) {
    if (const Json* bootstrap = member(document, "bootstrap_profile_id")) {
      if (!isValidIdValue(*bootstrap)) throw FormatError(kInvalidBootstrap);
      const auto& id = bootstrap->get_ref<const std::string&>();
      if (seen_profiles.contains(id)) throw FormatError(kInvalidBootstrap);
      registry.bootstrap_profile_id_ = id;
    }
  }

  if (const Json* active = member(document, "active_profile_id")) {
    if (!isValidIdValue(*active)) throw FormatError(kInvalidActive);
    const auto& id = active->get_ref<const std::string&>();
    if (seen_profiles.contains(id) || registry.bootstrap_profile_id_ == id) {
      registry.active_profile_id_ = id;
    } else {
      parsed.droppedActive = true;
    }
  }

  if (const Json* separate = member(document, "separate_principals")) {
    if (!separate->is_array()) throw FormatError(kInvalidSeparate);
    for (const Json& principal : *separate) {
      if (!principal.is_string()) throw FormatError(kInvalidSeparate);
      const auto& name = principal.get_ref<const std::string&>();
      if (!registry.profileIdFor(name)) throw FormatError(kInvalidSeparate);
      if (!registry.isSeparate(name)) registry.separate_principals_.push_back(name);
    }
  }

  auto legacy = document.find("legacy_state");
  if (legacy != document.end() && *legacy == "unassigned") registry.legacy_state_ = LegacyProfileState::unassigned;
  return parsed;
}

LocalProfileRegistry LocalProfileRegistry::fromJsonString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  return parse(*text).registry;
}

bool LocalProfileRegistry::dropsStaleActiveProfile(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  return parse(*text).droppedActive;
}

std::string LocalProfileRegistry::toJsonString() const {
  Json mappings = Json::object();
  for (const auto& [principal, profile] : mapping_) mappings[principal] = profile;
  Json document = Json::object();
  document["version"] = 2;
  document["separate_principals"] = separate_principals_;
  document["profile_id_by_canonical_principal_id"] = std::move(mappings);
  document["bootstrap_profile_id"] = bootstrap_profile_id_ ? Json(*bootstrap_profile_id_) : Json(nullptr);
  document["active_profile_id"] = active_profile_id_ ? Json(*active_profile_id_) : Json(nullptr);
  document["legacy_state"] = legacy_state_ == LegacyProfileState::unassigned ? "unassigned" : "unknown";
  return document.dump();
}

std::set<std::string> LocalProfileRegistry::profileIds() const {
  std::set<std::string> ids;
  for (const auto& entry : mapping_) ids.insert(entry.second);
  return ids;
}

std::optional<std::string> LocalProfileRegistry::profileIdFor(const std::string& principal) const {
  for (const auto& [name, profile] : mapping_) {
    if (name == principal) return profile;
  }
  return std::nullopt;
}

bool LocalProfileRegistry::isMappedProfile(const std::string& profileId) const {
  return std::any_of(mapping_.begin(), mapping_.end(), [&](const auto& entry) { return entry.second == profileId; });
}

bool LocalProfileRegistry::isSeparate(const std::string& principal) const {
  return std::find(separate_principals_.begin(), separate_principals_.end(), principal) !=
         separate_principals_.end();
}

void LocalProfileRegistry::setMapping(const std::string& principal, const std::string& profileId) {
  for (auto& entry : mapping_) {
    if (entry.first == principal) {
      entry.second = profileId;
      return;
    }
  }
  mapping_.emplace_back(principal, profileId);
}

LocalProfileRegistry LocalProfileRegistry::withProfile(const std::string& principal, const std::string& profileId,
                                                       bool keepSeparate) const {
  LocalProfileRegistry next = *this;
  next.setMapping(principal, profileId);
  if (keepSeparate && !next.isSeparate(principal)) next.separate_principals_.push_back(principal);
  return next;
}

LocalProfileRegistry LocalProfileRegistry::withBootstrapProfile(const std::string& profileId) const {
  LocalProfileRegistry next = *this;
  next.bootstrap_profile_id_ = profileId;
  return next;
}

LocalProfileRegistry LocalProfileRegistry::withActiveProfile(std::optional<std::string> profileId) const {
  LocalProfileRegistry next = *this;
  next.active_profile_id_ = std::move(profileId);
  return next;
}

LocalProfileRegistry LocalProfileRegistry::claimBootstrapProfile(const std::string& principal,
                                                                 const std::string& bootstrapId) const {
  LocalProfileRegistry next = *this;
  next.setMapping(principal, bootstrapId);
  next.bootstrap_profile_id_.reset();
  return next;
}

LocalProfileRegistry LocalProfileRegistry::replaceMappingWithBootstrap(const std::string& principal,
                                                                       const std::string& bootstrapId) const {
  LocalProfileRegistry next = *this;
  const std::optional<std::string> previous = profileIdFor(principal);
  next.setMapping(principal, bootstrapId);
  if (previous && next.active_profile_id_ == previous) next.active_profile_id_ = bootstrapId;
  next.bootstrap_profile_id_.reset();
  return next;
}

}  // namespace qv
