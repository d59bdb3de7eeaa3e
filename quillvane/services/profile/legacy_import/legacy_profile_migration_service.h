// LegacyProfileMigrationService: copies an installation from before local
// profiles (files in the data root, unscoped secure values, live preferences)
// once into the default local profile. The import is journaled and resumable;
// its marker names the profile that received it, and afterwards only late
// artefacts are reconciled into that profile. The legacy root is only read.
// It also creates clean profiles and answers whether a profile holds
// meaningful or durable local data.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/config/app_config.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

namespace qv {

enum class LegacyStateClassification { empty, provenOwned, meaningfulUnproven, conflictingOrMixed };

struct LegacyMigrationInspection {
  LegacyStateClassification classification;
};

inline constexpr char kTrackingViewPreference[] = "quillvane_tracking_view_v1";
inline constexpr char kCaptureEnabledPreference[] = "quillvane_autotracking_capture_enabled_v1";
inline constexpr char kMarkerWritten[] = "marker_written";

class LegacyProfileMigrationService {
 public:
  // Called after each journal phase is written and after the marker
  // ("marker_written"); for crash tests.
  using PhaseObserver = std::function<void(std::string_view phase)>;

  // The legacy artefacts are named by the device configuration's entry
  // database, meta database and log file paths (relative ones lie in the
  // data root).
  LegacyProfileMigrationService(ProfilePathResolver paths, std::shared_ptr<SecureStorage> deviceStore,
                                SharedPreferencesProfilePreferenceStore preferences, const AppConfig& deviceConfig,
                                const Clock& clock = SystemClock::instance());

  // Errors: ProfileArgumentError("profileId") for a blank id,
  // InvalidProfileIdError, FormatError for a malformed journal or marker,
  // FileError or std::filesystem::filesystem_error, secure-store and
  // preference errors. A failed import leaves its journal for the next call.
  Task<void> importLegacyRootIntoDefault(std::string profileId);
  // A profile directory made here gets the initial tracking preferences and
  // never-bound remote evidence; so does one that an earlier call left
  // unfinished (nothing in it but an empty "prefs"). Any other existing one
  // is left as it is.
  Task<void> createCleanProfile(std::string profileId);
  Task<LegacyMigrationInspection> inspectProfile(std::string canonicalPrincipalId, std::vector<std::string> evidence,
                                                 std::string profileId, bool hasMeaningfulLocalRuntimeState);
  // Whether an entry database in the profile holds Epochs, categories or
  // worklog syncs; a database that cannot be read counts as holding data.
  Task<bool> hasDurableTrackerData(std::string profileId);
  // The marker names this profile and records no legacy state.
  Task<bool> wasInitializedWithoutLegacyState(std::string profileId);

  // Writes "state.json" with the initial tracking preferences into `directory`.
  static void writeNewProfileTrackingPreferences(const std::filesystem::path& directory);
  // `relativePath` is relative to the profile directory. Read and parse errors
  // propagate.
  static bool isInitialTrackingPreferenceFile(const std::filesystem::path& file,
                                              const std::filesystem::path& relativePath);
  bool profileContainsOnlyEmptyScaffolding(const std::filesystem::path& profileDirectory) const;

  void setPhaseObserver(PhaseObserver observer) { phase_observer_ = std::move(observer); }

 private:
  struct Marker {
    std::string profileId;
    bool hasLegacyState = false;
  };

  std::vector<std::filesystem::path> legacyEntities() const;
  std::vector<std::filesystem::path> entryDatabaseVariants() const;
  bool isEntryDatabaseName(const std::filesystem::path& name) const;
  bool isMetaDatabaseName(const std::filesystem::path& name) const;
  bool isUnfinishedCleanProfile(const std::string& profileId) const;
  Task<std::map<std::string, std::string>> legacySecureValues();
  PreferenceMap legacyPreferences() const;
  Task<bool> hasMeaningfulLegacyState();

  std::optional<Marker> readMarker() const;
  void writeMarker(const Marker& marker) const;
  void checkJournal(const std::string& profileId) const;
  void writeJournal(const std::string& profileId, std::string_view phase) const;
  void setJournalPhase(std::string_view phase) const;

  void copyLegacyFiles(const std::filesystem::path& profileDirectory) const;
  void reconcileLegacyRootVariants(const std::filesystem::path& profileDirectory) const;
  Task<void> initializeNeverBound(const std::string& profileId);
  Task<void> finishAfterMarker(Marker marker);

  ProfilePathResolver paths_;
  std::shared_ptr<SecureStorage> device_store_;
  SharedPreferencesProfilePreferenceStore preferences_;
  std::filesystem::path db_file_path_;
  std::filesystem::path meta_db_file_path_;
  std::filesystem::path log_file_path_;
  const Clock& clock_;
  PhaseObserver phase_observer_;
};

}  // namespace qv
