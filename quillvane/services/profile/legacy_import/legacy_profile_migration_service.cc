#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"

#include <algorithm>
#include <set>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/fs/atomic_file.h"
#include "quillvane/services/profile/legacy_import/legacy_file_copy.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/startup/error_kinds.h"
#include "base/fs/private_paths.h"

namespace qv {

namespace fs = std::filesystem;
using namespace legacy_import;

namespace {

using Json = nlohmann::ordered_json;

constexpr char kPhasePrepared[] = "prepared";
constexpr char kPhaseFilesCopied[] = "files_copied";
constexpr char kPhaseSecureStorageCopied[] = "secure_storage_copied";
constexpr char kPhasePreferencesCopied[] = "preferences_copied";

constexpr char kInvalidMarker[] = "Invalid legacy-root import marker.";
constexpr char kInvalidJournal[] = "Invalid legacy-root import journal.";
constexpr char kInvalidPhaseJournal[] = "Invalid profile migration journal.";

// Per-profile preference keys carry some profile's id after the prefix; in a
// legacy root any id counts.
constexpr std::string_view kPerProfilePreferencePrefixes[] = {
    "quillvane_autotracking_enabled_v1:",
    "quillvane_autotracking_privacy_policy_v1:",
    "quillvane_automated_control_since_v1:",
};
// Any valid id: exact keys and families do not depend on it.
constexpr char kProbeProfileId[] = "p_00000000-0000-4000-8000-000000000000";

PreferenceMap initialTrackingPreferences() {
  return {{kTrackingViewPreference, std::string("timeline")}, {kCaptureEnabledPreference, false}};
}

void requireProfileId(const std::string& profileId) { requireNonBlank(profileId, "profileId", "must not be empty"); }

std::optional<Json> readJsonObjectFile(const fs::path& file, const char* invalidMessage) {
  if (!fs::exists(file)) return std::nullopt;
  Json document = Json::parse(readFile(file), nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw FormatError(invalidMessage);
  return document;
}

bool isVersionOne(const Json& document) {
  auto version = document.find("version");
  return version != document.end() && version->is_number() && version->get<double>() == 1;
}

bool entryExists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("Exists failed", path, error);
  }
  return fs::exists(status);
}

}  // namespace

LegacyProfileMigrationService::LegacyProfileMigrationService(ProfilePathResolver paths,
                                                             std::shared_ptr<SecureStorage> deviceStore,
                                                             SharedPreferencesProfilePreferenceStore preferences,
                                                             const AppConfig& deviceConfig, const Clock& clock)
    : paths_(std::move(paths)),
      device_store_(std::move(deviceStore)),
      preferences_(std::move(preferences)),
      db_file_path_(deviceConfig.dbFilePath()),
      meta_db_file_path_(deviceConfig.metaDbFilePath()),
      log_file_path_(deviceConfig.logFilePath()),
      clock_(clock) {}

// ---- legacy state -------------------------------------------------------

std::vector<fs::path> LegacyProfileMigrationService::entryDatabaseVariants() const {
  return artifactNameVariants(paths_.root() / db_file_path_);
}

bool LegacyProfileMigrationService::isEntryDatabaseName(const fs::path& name) const {
  const std::vector<fs::path> variants = entryDatabaseVariants();
  return std::any_of(variants.begin(), variants.end(),
                     [&](const fs::path& variant) { return variant.filename() == name; });
}

bool LegacyProfileMigrationService::isMetaDatabaseName(const fs::path& name) const {
  const std::vector<fs::path> variants = artifactNameVariants(paths_.root() / meta_db_file_path_);
  return std::any_of(variants.begin(), variants.end(),
                     [&](const fs::path& variant) { return variant.filename() == name; });
}

std::vector<fs::path> LegacyProfileMigrationService::legacyEntities() const {
  std::vector<fs::path> entities;
  for (const fs::path& variant : entryDatabaseVariants()) {
    entities.push_back(variant);
    entities.push_back(withSuffix(variant, "-wal"));
    entities.push_back(withSuffix(variant, "-shm"));
  }
  for (const fs::path& variant : artifactNameVariants(paths_.root() / meta_db_file_path_)) entities.push_back(variant);
  for (const fs::path& variant : artifactNameVariants(paths_.root() / log_file_path_)) entities.push_back(variant);
  entities.push_back(paths_.legacyJiraDirectory());
  return entities;
}

Task<std::map<std::string, std::string>> LegacyProfileMigrationService::legacySecureValues() {
  std::map<std::string, std::string> all = co_await device_store_->readAll();
  std::erase_if(all, [](const auto& entry) { return !ProfileStorageInventory::isProfileBoundSecureStorageKey(entry.first); });
  co_return all;
}

PreferenceMap LegacyProfileMigrationService::legacyPreferences() const {
  PreferenceMap values = preferences_.readAll();
  std::erase_if(values, [](const auto& entry) {
    const std::string& key = entry.first;
    const bool per_profile = std::any_of(std::begin(kPerProfilePreferencePrefixes), std::end(kPerProfilePreferencePrefixes),
                                         [&](std::string_view prefix) { return key.starts_with(prefix); });
    return !per_profile && !ProfileStorageInventory::isPreferenceBoundToProfile(key, kProbeProfileId);
  });
  return values;
}

Task<bool> LegacyProfileMigrationService::hasMeaningfulLegacyState() {
  for (const fs::path& entity : legacyEntities()) {
    if (entryExists(entity) && !isLink(entity)) co_return true;
  }
  std::map<std::string, std::string> secure_values = co_await legacySecureValues();
  if (!secure_values.empty()) co_return true;
  co_return !legacyPreferences().empty();
}

// ---- journal and marker -------------------------------------------------

std::optional<LegacyProfileMigrationService::Marker> LegacyProfileMigrationService::readMarker() const {
  std::optional<Json> document = readJsonObjectFile(paths_.legacyRootImportMarker(), kInvalidMarker);
  if (!document) return std::nullopt;
  auto profile = document->find("profile_id");
  auto has_legacy = document->find("has_legacy_state");
  if (!isVersionOne(*document) || profile == document->end() || !profile->is_string() ||
      has_legacy == document->end() || !has_legacy->is_boolean()) {
    throw FormatError(kInvalidMarker);
  }
  return Marker{profile->get<std::string>(), has_legacy->get<bool>()};
}

void LegacyProfileMigrationService::writeMarker(const Marker& marker) const {
  Json document = {{"version", 1}, {"profile_id", marker.profileId}, {"has_legacy_state", marker.hasLegacyState}};
  writeFileAtomically(paths_.legacyRootImportMarker(), document.dump());
}

void LegacyProfileMigrationService::checkJournal(const std::string& profileId) const {
  std::optional<Json> journal = readJsonObjectFile(paths_.legacyRootImportJournal(), kInvalidJournal);
  if (!journal) {
    writeJournal(profileId, kPhasePrepared);
    return;
  }
  auto profile = journal->find("profile_id");
  if (!isVersionOne(*journal) || profile == journal->end() || *profile != profileId) throw FormatError(kInvalidJournal);
}

void LegacyProfileMigrationService::writeJournal(const std::string& profileId, std::string_view phase) const {
  Json document = {{"version", 1}, {"profile_id", profileId}, {"phase", phase}};
  writeFileAtomically(paths_.legacyRootImportJournal(), document.dump());
  if (phase_observer_) phase_observer_(phase);
}

void LegacyProfileMigrationService::setJournalPhase(std::string_view phase) const {
  std::optional<Json> journal = readJsonObjectFile(paths_.legacyRootImportJournal(), kInvalidPhaseJournal);
  if (!journal) throw FormatError(kInvalidPhaseJournal);
  (*journal)["phase"] = phase;
  writeFileAtomically(paths_.legacyRootImportJournal(), journal->dump());
  if (phase_observer_) phase_observer_(phase);
}

// ---- import -------------------------------------------------------------

Task<void> LegacyProfileMigrationService::importLegacyRootIntoDefault(std::string profileId) {
  requireProfileId(profileId);
  const fs::path profile_directory = paths_.profileDirectory(profileId);
  if (std::optional<Marker> marker = readMarker()) {
    if (marker->profileId != profileId) co_return;
    co_await finishAfterMarker(*marker);
    reconcileLegacyRootVariants(profile_directory);
    co_return;
  }
  createPrivateDirectories(paths_.migrationRoot());
  const bool has_legacy = co_await hasMeaningfulLegacyState();
  checkJournal(profileId);

  createPrivateDirectories(profile_directory);
  copyLegacyFiles(profile_directory);
  setJournalPhase(kPhaseFilesCopied);

  ProfileScopedSecureStorage profile_store(profileId, device_store_);
  std::map<std::string, std::string> secure_values = co_await legacySecureValues();
  for (auto& [key, value] : secure_values) co_await profile_store.write(key, value);
  setJournalPhase(kPhaseSecureStorageCopied);

  PreferenceMap preferences = legacyPreferences();
  if (!has_legacy) preferences.merge(initialTrackingPreferences());
  const fs::path legacy_file = paths_.legacyPreferenceSnapshotFile(profileId);
  createPrivateDirectories(legacy_file.parent_path());
  writeFileAtomically(legacy_file, preferenceMapToJson(preferences).dump());
  setJournalPhase(kPhasePreferencesCopied);

  const Marker marker{profileId, has_legacy};
  writeMarker(marker);
  if (phase_observer_) phase_observer_(kMarkerWritten);
  co_await finishAfterMarker(marker);
}

// A journal beside the marker means the import stopped after writing it;
// without this the profile would stay without its never-bound evidence.
Task<void> LegacyProfileMigrationService::finishAfterMarker(Marker marker) {
  if (!entryExists(paths_.legacyRootImportJournal())) co_return;
  if (!marker.hasLegacyState) co_await initializeNeverBound(marker.profileId);
  fs::remove(paths_.legacyRootImportJournal());
}

void LegacyProfileMigrationService::copyLegacyFiles(const fs::path& profileDirectory) const {
  for (const fs::path& entity : legacyEntities()) {
    const fs::path target = profileDirectory / entity.filename();
    if (isPlainDirectory(entity)) {
      copyDirectory(entity, target);
    } else if (isPlainFile(entity)) {
      // Both databases go through SQLite, so what only their WAL holds comes along.
      if (isEntryDatabaseName(entity.filename()) || isMetaDatabaseName(entity.filename())) {
        copyDatabaseUnit(entity, target);
      } else if (!entity.filename().string().ends_with("-wal") && !entity.filename().string().ends_with("-shm")) {
        copyFileAtomically(entity, target);
      }
    }
  }
}

void LegacyProfileMigrationService::reconcileLegacyRootVariants(const fs::path& profileDirectory) const {
  createPrivateDirectories(profileDirectory);
  for (const fs::path& entity : legacyEntities()) {
    const fs::path target = profileDirectory / entity.filename();
    if (isPlainDirectory(entity)) {
      if (!entryExists(target)) copyDirectory(entity, target);
      continue;
    }
    if (!isPlainFile(entity)) continue;
    const std::string name = entity.filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;  // travel with their database
    if (isMetaDatabaseName(entity.filename())) {
      if (!entryExists(target)) copyDatabaseUnit(entity, target);
      continue;
    }
    if (!isEntryDatabaseName(entity.filename())) {
      if (!entryExists(target)) copyFileAtomically(entity, target);
      continue;
    }
    if (!entryExists(target) || (isEmptyEntryDatabase(target) && !isEmptyEntryDatabase(entity))) {
      copyDatabaseUnit(entity, target);
    }
  }
}

Task<void> LegacyProfileMigrationService::initializeNeverBound(const std::string& profileId) {
  PersonalRemoteBindingEvidenceStore evidence(profileId, std::make_shared<ProfileScopedSecureStorage>(profileId, device_store_),
                                              clock_);
  co_await evidence.initializeNeverBound();
}

// ---- clean profiles -----------------------------------------------------

Task<void> LegacyProfileMigrationService::createCleanProfile(std::string profileId) {
  requireProfileId(profileId);
  const fs::path directory = paths_.profileDirectory(profileId);
  const bool existed = entryExists(directory);
  createPrivateDirectories(directory);
  // A kill before "state.json" was in place leaves a folder with nothing of
  // its own: finish it. A folder with anything else in it is a real profile.
  if (existed && !isUnfinishedCleanProfile(profileId)) co_return;
  // The evidence first and "state.json" last, so that a finished profile is
  // one with "state.json"; initialising the evidence again keeps a record.
  co_await initializeNeverBound(profileId);
  writeNewProfileTrackingPreferences(paths_.preferencesDirectory(profileId));
}

bool LegacyProfileMigrationService::isUnfinishedCleanProfile(const std::string& profileId) const {
  const fs::path directory = paths_.profileDirectory(profileId);
  const fs::path preferences = paths_.preferencesDirectory(profileId);
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path() != preferences || !isPlainDirectory(entry.path())) return false;
  }
  if (!entryExists(preferences)) return true;
  // Only what writing "state.json" leaves behind when it is cut short.
  for (const fs::directory_entry& entry : fs::directory_iterator(preferences)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".state.json.tmp-")) return false;
  }
  return true;
}

void LegacyProfileMigrationService::writeNewProfileTrackingPreferences(const fs::path& directory) {
  createPrivateDirectories(directory);
  writeFileAtomically(directory / "state.json", preferenceMapToJson(initialTrackingPreferences()).dump());
}

bool LegacyProfileMigrationService::isInitialTrackingPreferenceFile(const fs::path& file, const fs::path& relativePath) {
  if (relativePath != fs::path("prefs") / "state.json" && relativePath != fs::path("prefs") / "legacy.json") {
    return false;
  }
  const nlohmann::json document = nlohmann::json::parse(readFile(file));
  if (!document.is_object()) return false;
  const nlohmann::json initial = preferenceMapToJson(initialTrackingPreferences());
  for (const auto& [key, value] : document.items()) {
    auto expected = initial.find(key);
    if (expected == initial.end() || *expected != value) return false;
  }
  return true;
}

// ---- inspection ---------------------------------------------------------

bool LegacyProfileMigrationService::profileContainsOnlyEmptyScaffolding(const fs::path& profileDirectory) const {
  std::set<fs::path> scaffolding;
  for (const fs::path& configured : {db_file_path_, meta_db_file_path_, log_file_path_}) {
    for (const fs::path& variant : artifactNameVariants(configured)) {
      const fs::path name = variant.filename();
      scaffolding.insert(name);
      if (name.extension() == ".sqlite") {
        scaffolding.insert(withSuffix(name, "-wal"));
        scaffolding.insert(withSuffix(name, "-shm"));
      }
    }
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(profileDirectory)) {
    const fs::file_status status = entry.symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    const fs::path relative = fs::relative(entry.path(), profileDirectory);
    if (!scaffolding.contains(relative)) {
      if (!isInitialTrackingPreferenceFile(entry.path(), relative)) return false;
      continue;
    }
    if (isEntryDatabaseName(relative) && !isEmptyEntryDatabase(entry.path())) return false;
  }
  return true;
}

Task<LegacyMigrationInspection> LegacyProfileMigrationService::inspectProfile(std::string canonicalPrincipalId,
                                                                              std::vector<std::string> evidence,
                                                                              std::string profileId,
                                                                              bool hasMeaningfulLocalRuntimeState) {
  requireNonBlank(canonicalPrincipalId, "canonicalPrincipalId", "must not be empty");
  requireProfileId(profileId);
  const fs::path directory = paths_.profileDirectory(profileId);
  std::optional<Marker> marker = readMarker();
  bool meaningful = (marker && marker->profileId == profileId && marker->hasLegacyState) || hasMeaningfulLocalRuntimeState;
  if (!meaningful && isPlainDirectory(directory) && !fs::is_empty(directory)) {
    meaningful = !profileContainsOnlyEmptyScaffolding(directory);
  }
  std::set<std::string> owners;
  for (const std::string& id : evidence) {
    if (!isBlank(id)) owners.insert(id);
  }
  LegacyStateClassification classification = LegacyStateClassification::conflictingOrMixed;
  if (!meaningful) {
    classification = LegacyStateClassification::empty;
  } else if (owners.empty()) {
    classification = LegacyStateClassification::meaningfulUnproven;
  } else if (owners.size() == 1 && *owners.begin() == canonicalPrincipalId) {
    classification = LegacyStateClassification::provenOwned;
  }
  co_return LegacyMigrationInspection{classification};
}

Task<bool> LegacyProfileMigrationService::hasDurableTrackerData(std::string profileId) {
  requireProfileId(profileId);
  const fs::path directory = paths_.profileDirectory(profileId);
  if (!entryExists(directory)) co_return false;
  for (const fs::path& variant : entryDatabaseVariants()) {
    const fs::path file = directory / variant.filename();
    if (!entryExists(file)) continue;
    try {
      if (countRows(file, {"epochs", "categories", "epoch_worklog_syncs"}, "durable_row_count") != 0) co_return true;
    } catch (const std::exception&) {
      co_return true;
    }
  }
  co_return false;
}

Task<bool> LegacyProfileMigrationService::wasInitializedWithoutLegacyState(std::string profileId) {
  requireProfileId(profileId);
  std::optional<Marker> marker = readMarker();
  co_return marker && marker->profileId == profileId && !marker->hasLegacyState;
}

}  // namespace qv
