// ProjectResolutionService: the billable default of a project in a team
// workspace, answered from the project resolutions kept in the preference
// store ("project_resolution_cache_" + workspace id). It only reads and
// clears them. Neither operation fails: reading degrades to "no default",
// and a failed clearing pass is reported to the session's logger.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"

namespace qv {

class AppLogger;
class PreferenceStore;

inline constexpr char kProjectResolutionCachePrefix[] = "project_resolution_cache_";
inline constexpr char kProjectResolutionLastFetchPrefix[] = "project_resolution_last_fetch_";

class ProjectResolutionService {
 public:
  // `log` none: the session's logger at the time of a failure.
  explicit ProjectResolutionService(std::shared_ptr<PreferenceStore> preferences,
                                    std::shared_ptr<AppLogger> log = nullptr,
                                    const Clock& clock = SystemClock::instance());

  // The cached resolution's "is_billable_default"; none without an entry, a
  // readable one, that key, or a default.
  std::optional<bool> getBillableDefault(const std::string& workspaceId, const std::string& canonicalProjectKey) const;

  // Removes every preference of either prefix, one by one; stops at the first
  // failure and logs "Warning: Failed to clear all project resolution caches: "
  // followed by it.
  Task<void> clearAllCaches();

 private:
  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<AppLogger> log_;
  const Clock& clock_;
};

}  // namespace qv
