#include "quillvane/synchronization/sync_authority_migration.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
namespace {

constexpr char kLogTag[] = "[SYNC][AUTH_MIGRATION] event=";

std::string_view phaseName(SyncAuthorityMigrationPhase phase) {
  return phase == SyncAuthorityMigrationPhase::applying ? "applying" : "preparing";
}

// The stored document as a JSON object, or none for a missing, empty or
// unparsable text and for any other JSON value.
std::optional<nlohmann::json> storedObject(const SyncPreferences& preferences, const char* key) {
  const std::optional<std::string> text = preferences.getString(key);
  if (!text || text->empty()) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

// A member that is missing or null reads as none; `ok` turns false when it
// holds another type than `accepts` allows.
template <class Accepts>
const nlohmann::json* member(const nlohmann::json& document, const char* name, Accepts accepts, bool& ok) {
  const auto found = document.find(name);
  if (found == document.end() || found->is_null()) return nullptr;
  if (!accepts(*found)) {
    ok = false;
    return nullptr;
  }
  return &*found;
}

bool isText(const nlohmann::json& value) { return value.is_string(); }
bool isInteger(const nlohmann::json& value) { return value.is_number_integer(); }
bool isBoolean(const nlohmann::json& value) { return value.is_boolean(); }

std::optional<std::string> textOf(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

nlohmann::json textOrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string authorityText(SyncAuthority authority) { return std::string(syncAuthorityName(authority)); }

}  // namespace

SyncAuthorityMigration::SyncAuthorityMigration(std::shared_ptr<SyncPreferences> preferences,
                                               std::shared_ptr<AppLogger> logger)
    : preferences_(std::move(preferences)), logger_(logger ? std::move(logger) : resolveLoggerOrFallback()) {}

std::optional<SyncAuthorityMigrationState> SyncAuthorityMigration::readState() const {
  const std::optional<nlohmann::json> document = storedObject(*preferences_, kSyncAuthorityMigrationPreference);
  if (!document) return std::nullopt;
  bool ok = true;
  const nlohmann::json* from = member(*document, "from", isText, ok);
  const nlohmann::json* to = member(*document, "to", isText, ok);
  const nlohmann::json* phase = member(*document, "phase", isText, ok);
  if (!ok) return std::nullopt;
  return SyncAuthorityMigrationState{
      syncAuthorityFromName(textOf(from)), syncAuthorityFromName(textOf(to)),
      textOf(phase) == "applying" ? SyncAuthorityMigrationPhase::applying : SyncAuthorityMigrationPhase::preparing};
}

std::optional<SyncAuthorityMigrationSnapshot> SyncAuthorityMigration::readSnapshot() const {
  const std::optional<nlohmann::json> document =
      storedObject(*preferences_, kSyncAuthorityMigrationSnapshotPreference);
  if (!document) return std::nullopt;
  bool ok = true;
  const nlohmann::json* root = member(*document, "syncRoot", isText, ok);
  const nlohmann::json* enabled = member(*document, "httpEnabled", isBoolean, ok);
  const nlohmann::json* cursor = member(*document, "httpCursor", isText, ok);
  const nlohmann::json* interval = member(*document, "httpIntervalSeconds", isInteger, ok);
  const nlohmann::json* authority = member(*document, "authority", isText, ok);
  if (!ok) return std::nullopt;
  return SyncAuthorityMigrationSnapshot{
      textOf(root), enabled && enabled->get<bool>(), textOf(cursor),
      interval ? std::optional<std::int64_t>(interval->get<std::int64_t>()) : std::nullopt,
      syncAuthorityFromName(textOf(authority))};
}

Task<void> SyncAuthorityMigration::run(SyncAuthority target, ApplyStep apply) {
  SerialGate::Guard turn = co_await queue_.acquire();
  co_await runNow(target, std::move(apply));
}

Task<void> SyncAuthorityMigration::resumePending() {
  SerialGate::Guard turn = co_await queue_.acquire();
  const std::optional<SyncAuthorityMigrationState> state = readState();
  const std::optional<SyncAuthorityMigrationSnapshot> snapshot = readSnapshot();
  if (!state || !snapshot) {
    co_await clearMigrationState();
    co_return;
  }
  logger_->trace(std::string(kLogTag) + "resume from=" + authorityText(state->from) +
                 " to=" + authorityText(state->to) + " phase=" + std::string(phaseName(state->phase)));
  const SyncAuthority target = state->to;
  std::optional<std::string> snapshotRoot = snapshot->syncRoot;
  ApplyStep apply = [target, snapshotRoot](SyncPreferences& preferences) {
    return resumeApply(target, snapshotRoot, preferences);
  };
  co_await runNow(target, std::move(apply));
}

Task<void> SyncAuthorityMigration::runNow(SyncAuthority target, ApplyStep apply) {
  const SyncAuthority current = readSyncAuthority(*preferences_);
  co_await rollBackConflictingPending(target);
  const Journal journal = co_await prepare(current, target);
  co_await applyAndCommit(journal, target, apply);
}

Task<void> SyncAuthorityMigration::rollBackConflictingPending(SyncAuthority target) {
  const std::optional<SyncAuthorityMigrationState> state = readState();
  const std::optional<SyncAuthorityMigrationSnapshot> snapshot = readSnapshot();
  if (!state || !snapshot || state->to == target) co_return;
  logger_->trace(std::string(kLogTag) + "rollback_conflicting_pending from=" + authorityText(state->from) +
                 " pending_to=" + authorityText(state->to) + " requested_to=" + authorityText(target));
  co_await restoreSnapshot(*snapshot);
  co_await clearMigrationState();
}

Task<SyncAuthorityMigration::Journal> SyncAuthorityMigration::prepare(SyncAuthority current, SyncAuthority target) {
  std::optional<SyncAuthorityMigrationState> state = readState();
  std::optional<SyncAuthorityMigrationSnapshot> snapshot = readSnapshot();
  if (state && snapshot) co_return Journal{*state, *snapshot};

  Journal journal{SyncAuthorityMigrationState{current, target, SyncAuthorityMigrationPhase::preparing},
                  captureSnapshot(current)};
  logger_->trace(std::string(kLogTag) + "prepare from=" + authorityText(current) + " to=" + authorityText(target));
  nlohmann::ordered_json document;
  document["syncRoot"] = textOrNull(journal.snapshot.syncRoot);
  document["httpEnabled"] = journal.snapshot.httpEnabled;
  document["httpCursor"] = textOrNull(journal.snapshot.httpCursor);
  document["httpIntervalSeconds"] = journal.snapshot.httpIntervalSeconds
                                        ? nlohmann::ordered_json(*journal.snapshot.httpIntervalSeconds)
                                        : nlohmann::ordered_json(nullptr);
  document["authority"] = authorityText(journal.snapshot.authority);
  co_await preferences_->setString(kSyncAuthorityMigrationSnapshotPreference, document.dump());
  co_await writeState(journal.state);
  co_return journal;
}

Task<void> SyncAuthorityMigration::applyAndCommit(const Journal& journal, SyncAuthority target,
                                                  const ApplyStep& apply) {
  const std::string fromTo = "from=" + authorityText(journal.state.from) + " to=" + authorityText(target);
  std::exception_ptr failure;
  try {
    logger_->trace(std::string(kLogTag) + "apply " + fromTo);
    const SyncAuthorityMigrationState applying{journal.state.from, target, SyncAuthorityMigrationPhase::applying};
    co_await writeState(applying);
    co_await apply(*preferences_);
    co_await preferences_->setString(kSyncAuthorityPreference, authorityText(target));
    co_await clearMigrationState();
    logger_->trace(std::string(kLogTag) + "commit " + fromTo);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  logger_->trace(std::string(kLogTag) + "rollback " + fromTo);
  co_await restoreSnapshot(journal.snapshot);
  co_await clearMigrationState();
  std::rethrow_exception(failure);
}

Task<void> SyncAuthorityMigration::resumeApply(SyncAuthority target, std::optional<std::string> snapshotRoot,
                                               SyncPreferences& preferences) {
  switch (target) {
    case SyncAuthority::http:
      co_await preferences.remove(kSyncPathPreference);
      co_await removeLegacyHttpSyncState(preferences);
      co_await removeScopedHttpSyncKeys(preferences);
      co_await preferences.setBool(kHttpSyncEnabledPreference, true);
      co_return;
    case SyncAuthority::filesystem:
      if (!snapshotRoot || snapshotRoot->empty()) {
        throw StateError("Cannot resume filesystem migration without snapshot sync path");
      }
      co_await preferences.setBool(kHttpSyncEnabledPreference, false);
      co_await removeLegacyHttpSyncState(preferences);
      co_await removeScopedHttpSyncKeys(preferences);
      co_await preferences.setString(kSyncPathPreference, *snapshotRoot);
      co_return;
    case SyncAuthority::none:
      co_await preferences.remove(kSyncPathPreference);
      co_await preferences.setBool(kHttpSyncEnabledPreference, false);
      co_await removeLegacyHttpSyncState(preferences);
      co_await removeScopedHttpSyncKeys(preferences);
      co_return;
  }
}

SyncAuthorityMigrationSnapshot SyncAuthorityMigration::captureSnapshot(SyncAuthority current) const {
  return SyncAuthorityMigrationSnapshot{
      preferences_->getString(kSyncPathPreference), preferences_->getBool(kHttpSyncEnabledPreference).value_or(false),
      preferences_->getString(kLegacyHttpSyncCursorPreference), preferences_->getInt(kLegacyHttpSyncIntervalPreference),
      current};
}

Task<void> SyncAuthorityMigration::restoreSnapshot(const SyncAuthorityMigrationSnapshot& snapshot) {
  if (snapshot.syncRoot && !snapshot.syncRoot->empty()) {
    co_await preferences_->setString(kSyncPathPreference, *snapshot.syncRoot);
  } else {
    co_await preferences_->remove(kSyncPathPreference);
  }
  co_await preferences_->setBool(kHttpSyncEnabledPreference, snapshot.httpEnabled);
  if (snapshot.httpCursor && !snapshot.httpCursor->empty()) {
    co_await preferences_->setString(kLegacyHttpSyncCursorPreference, *snapshot.httpCursor);
  } else {
    co_await preferences_->remove(kLegacyHttpSyncCursorPreference);
  }
  if (snapshot.httpIntervalSeconds) {
    co_await preferences_->setInt(kLegacyHttpSyncIntervalPreference, *snapshot.httpIntervalSeconds);
  } else {
    co_await preferences_->remove(kLegacyHttpSyncIntervalPreference);
  }
  co_await preferences_->setString(kSyncAuthorityPreference, authorityText(snapshot.authority));
}

Task<void> SyncAuthorityMigration::writeState(const SyncAuthorityMigrationState& state) {
  nlohmann::ordered_json document;
  document["from"] = authorityText(state.from);
  document["to"] = authorityText(state.to);
  document["phase"] = std::string(phaseName(state.phase));
  co_await preferences_->setString(kSyncAuthorityMigrationPreference, document.dump());
}

Task<void> SyncAuthorityMigration::clearMigrationState() {
  co_await preferences_->remove(kSyncAuthorityMigrationPreference);
  co_await preferences_->remove(kSyncAuthorityMigrationSnapshotPreference);
}

}  // namespace qv
