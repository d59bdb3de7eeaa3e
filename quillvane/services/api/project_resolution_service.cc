#include "quillvane/services/api/project_resolution_service.h"

#include <nlohmann/json.hpp>

#include <map>
#include <vector>

#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/project_resolution.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

std::map<std::string, ProjectResolution> cachedResolutions(const PreferenceStore& preferences,
                                                           const std::string& workspaceId, Instant now) {
  const auto text = preferences.getString(kProjectResolutionCachePrefix + workspaceId);
  if (!text) return {};
  try {
    const auto document = nlohmann::json::parse(*text);
    if (!document.is_object()) return {};
    const auto resolutions = document.find("resolutions");
    if (resolutions == document.end() || !resolutions->is_object()) return {};
    std::map<std::string, ProjectResolution> parsed;
    for (const auto& [key, value] : resolutions->items()) parsed.emplace(key, ProjectResolution::fromJson(value, now));
    return parsed;
  } catch (...) {
    return {};
  }
}

}  // namespace

ProjectResolutionService::ProjectResolutionService(std::shared_ptr<PreferenceStore> preferences,
                                                   std::shared_ptr<AppLogger> log, const Clock& clock)
    : preferences_(std::move(preferences)), log_(std::move(log)), clock_(clock) {}

std::optional<bool> ProjectResolutionService::getBillableDefault(const std::string& workspaceId,
                                                                 const std::string& canonicalProjectKey) const {
  const auto resolutions = cachedResolutions(*preferences_, workspaceId, clock_.now());
  const auto found = resolutions.find(canonicalProjectKey);
  if (found == resolutions.end()) return std::nullopt;
  return found->second.isBillableDefault;
}

Task<void> ProjectResolutionService::clearAllCaches() {
  std::exception_ptr failure;
  try {
    std::vector<std::string> keys;
    for (const auto& [key, value] : preferences_->values()) {
      if (key.starts_with(kProjectResolutionCachePrefix) || key.starts_with(kProjectResolutionLastFetchPrefix)) {
        keys.push_back(key);
      }
    }
    for (auto& key : keys) co_await preferences_->remove(std::move(key));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    auto log = log_ ? log_ : resolveLoggerOrFallback();
    log->warning("Warning: Failed to clear all project resolution caches: " + describeFailure(failure));
  } catch (...) {
  }
}

}  // namespace qv
