#include "quillvane/bloc/synchronization_bloc.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs/atomic_file.h"
#include "crdt/hlc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_authority_migration.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/hlc_base32.h"

namespace qv {
namespace {

using recovery_hold::LocalRecoveryBlockerReason;
using recovery_hold::LocalRecoveryPendingInspection;

constexpr char kHttpSyncCursorFamily[] = "quillvane_http_sync_cursor_v2";
constexpr char kHttpUploadCursorFamily[] = "quillvane_http_upload_cursor_v1";
constexpr char kHttpSyncIntervalFamily[] = "quillvane_http_sync_interval_seconds_v2";
// This family's prefix carries the first separator itself.
constexpr char kHttpPreferredSystemUserFamily[] = "quillvane_http_preferred_system_user_v1::";

std::string scopedKey(const std::string& family, const std::string& workspaceId, const std::string& nodeId) {
  return family + "::" + workspaceId + "::" + nodeId;
}

std::string preferredSystemUserKey(const std::string& workspaceId, const std::string& nodeId) {
  return kHttpPreferredSystemUserFamily + workspaceId + "::" + nodeId;
}

// The preference store drops members of shapes it does not hold, so a
// null stored under the key is seen only in the file itself.
bool fileHoldsUntypedValue(const PreferenceStore& preferences) {
  try {
    const nlohmann::json document = nlohmann::json::parse(readFile(preferences.file()), nullptr, false);
    return document.is_object() && document.contains(kEncryptionEnabledPreference);
  } catch (const std::exception&) {
    return false;
  }
}

Task<void> refuseHttpSync() { throw HttpSyncAccountAccessUnavailable(); }

Task<void> allowOrdinarySync() { co_return; }

// What switching HTTP on and the single-authority rule change, besides the
// switch: no folder, no HTTP state of before.
Task<void> dropFolderAndHttpState(SyncPreferences& preferences) {
  co_await preferences.remove(kSyncPathPreference);
  co_await removeLegacyHttpSyncState(preferences);
  co_await removeScopedHttpSyncKeys(preferences);
}

Task<void> takeOverForHttp(SyncPreferences& preferences) {
  co_await dropFolderAndHttpState(preferences);
  co_await preferences.setBool(kHttpSyncEnabledPreference, true);
}

Task<void> switchHttpOn(SyncPreferences& preferences) {
  co_await takeOverForHttp(preferences);
  co_await preferences.setBool(kHttpSyncSuspendedPreference, false);
}

}  // namespace

namespace {

SynchronizationBlocCollaborators preferencesAlone(std::shared_ptr<PreferenceStore> preferences) {
  SynchronizationBlocCollaborators with;
  with.preferences = std::move(preferences);
  return with;
}

}  // namespace

SynchronizationBloc::SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences)
    : SynchronizationBloc(preferencesAlone(std::move(preferences))) {}

SynchronizationBloc::SynchronizationBloc(SynchronizationBlocCollaborators with)
    : preferences_(std::move(with.preferences)),
      hold_(std::move(with.holdStore)),
      evidence_(std::move(with.evidenceStore)),
      ordinary_guard_(with.ordinarySyncGuard ? std::move(with.ordinarySyncGuard) : allowOrdinarySync),
      http_guard_(with.httpSyncGuard ? std::move(with.httpSyncGuard) : refuseHttpSync),
      logger_(with.logger ? std::move(with.logger) : resolveLoggerOrFallback()),
      secure_storage_(std::move(with.secureStorage)) {
  if (!preferences_) return;
  sync_preferences_ = livePreferences(preferences_);
  migration_ = std::make_unique<SyncAuthorityMigration>(sync_preferences_, logger_);
  if (!preferences_->containsKey(kEncryptionEnabledPreference)) illTypedAtLoad_ = fileHoldsUntypedValue(*preferences_);
}

SynchronizationBloc::~SynchronizationBloc() = default;

SyncPreferences& SynchronizationBloc::prefs() const {
  if (!sync_preferences_) throw StateError("The sync settings have no preference store.");
  return *sync_preferences_;
}

std::string SynchronizationBloc::syncPath() const { return prefs().getString(kSyncPathPreference).value_or(""); }

// --- Guards.

Task<void> SynchronizationBloc::assertOrdinarySyncAllowed() {
  co_await ordinary_guard_();
  if (hold_) co_await hold_->assertNoPendingRecovery();
}

Task<void> SynchronizationBloc::assertHttpSyncAllowed() {
  co_await assertOrdinarySyncAllowed();
  co_await http_guard_();
}

Task<void> SynchronizationBloc::assertAutomaticWrapPublicationAllowed() {
  if (hold_) co_await hold_->assertNoPendingRecovery();
}

Task<void> SynchronizationBloc::assertFilesystemPublicationAllowed() {
  if (!evidence_) co_return;
  const std::optional<PersonalRemoteBindingEvidence> evidence = co_await evidence_->read();
  if (evidence && evidence->httpTargetObserved) throw FilesystemSyncHeldForHttpAuthority();
}

Task<LocalRecoveryPendingInspection> SynchronizationBloc::inspectRecoveryPendingState() {
  if (!hold_) co_return LocalRecoveryPendingInspection{};
  co_return co_await hold_->inspect();
}

Task<bool> SynchronizationBloc::holdBlocks() {
  const LocalRecoveryPendingInspection inspection = co_await inspectRecoveryPendingState();
  co_return inspection.reason != LocalRecoveryBlockerReason::none;
}

Task<bool> SynchronizationBloc::httpSyncAllowed() {
  bool allowed = true;
  try {
    co_await assertHttpSyncAllowed();
  } catch (...) {
    allowed = false;
  }
  co_return allowed;
}

// --- States.

bool SynchronizationBloc::isHttpSyncEnabled() const {
  return prefs().getBool(kHttpSyncEnabledPreference).value_or(false);
}

bool SynchronizationBloc::isHttpSyncSuspended() const {
  return prefs().getBool(kHttpSyncSuspendedPreference).value_or(false);
}

Task<bool> SynchronizationBloc::isHttpSyncActive() {
  const bool held = co_await holdBlocks();
  if (held || !isHttpSyncEnabled() || isHttpSyncSuspended()) co_return false;
  co_return co_await httpSyncAllowed();
}

Task<bool> SynchronizationBloc::isAnySyncEnabled() {
  const bool held = co_await holdBlocks();
  if (held) co_return false;
  const bool httpActive = co_await isHttpSyncActive();
  co_return httpActive || !syncPath().empty();
}

bool SynchronizationBloc::isEncryptionEnabled() const {
  if (!preferences_) throw EncryptionSettingUnreadable("No preference store holds the protection setting.");
  if (preferences_->containsKey(kEncryptionEnabledPreference)) {
    const std::optional<bool> enabled = preferences_->getBool(kEncryptionEnabledPreference);
    if (!enabled) throw EncryptionSettingUnreadable("The stored protection setting is not a boolean.");
    if (*enabled) return true;
  } else if (illTypedAtLoad_) {
    throw EncryptionSettingUnreadable("The stored protection setting is not a boolean.");
  }
  return isEncryptionForced();
}

bool SynchronizationBloc::isEncryptionForced() const {
  return prefs().getBool(kEncryptionForcedPreference).value_or(false);
}

SyncAuthority SynchronizationBloc::getSyncAuthority() const { return readSyncAuthority(prefs()); }

Task<void> SynchronizationBloc::refreshEncryptionForced() {
  const bool forced = co_await isAnySyncEnabled();
  co_await prefs().setBool(kEncryptionForcedPreference, forced);
}

Task<SyncAuthority> SynchronizationBloc::enforceSingleSyncAuthority() {
  const bool held = co_await holdBlocks();
  if (held) co_return SyncAuthority::none;
  co_await assertOrdinarySyncAllowed();
  co_await migration_->resumePending();
  const bool folder = !syncPath().empty();
  const bool http = isHttpSyncEnabled();
  if (http) {
    const bool allowed = co_await httpSyncAllowed();
    if (!allowed) co_return SyncAuthority::none;
  }
  SyncAuthority authority = SyncAuthority::none;
  if (folder && http) {
    co_await migration_->run(SyncAuthority::http, takeOverForHttp);
    authority = SyncAuthority::http;
  } else {
    authority = folder ? SyncAuthority::filesystem : http ? SyncAuthority::http : SyncAuthority::none;
    co_await prefs().setString(kSyncAuthorityPreference, std::string(syncAuthorityName(authority)));
  }
  co_await refreshEncryptionForced();
  co_return authority;
}

// --- Changes.

Task<void> SynchronizationBloc::setHttpSyncEnabled(bool enabled) {
  if (enabled) {
    co_await assertHttpSyncAllowed();
    if (evidence_) co_await evidence_->markHttpTarget();
    co_await migration_->run(SyncAuthority::http, switchHttpOn);
  } else {
    co_await assertOrdinarySyncAllowed();
    co_await removeLegacyHttpSyncState(prefs());
    co_await removeScopedHttpSyncKeys(prefs());
    co_await prefs().remove(kHttpSyncSuspendedPreference);
    if (prefs().getString(kSyncAuthorityPreference) == "http") {
      co_await prefs().setString(kSyncAuthorityPreference, "none");
    }
    co_await prefs().setBool(kHttpSyncEnabledPreference, false);
  }
  co_await refreshEncryptionForced();
  notifyChanged();
}

Task<void> SynchronizationBloc::setEncryptionEnabled(bool enabled) {
  if (hold_) co_await hold_->assertNoPendingRecovery();
  co_await prefs().setBool(kEncryptionEnabledPreference, enabled);
}

Task<void> SynchronizationBloc::suspendHttpSync() { co_await storeSuspension(true); }

Task<void> SynchronizationBloc::resumeHttpSync() {
  co_await assertHttpSyncAllowed();
  co_await storeSuspension(false);
}

Task<void> SynchronizationBloc::storeSuspension(bool suspended) {
  // A suspension means something only while the switch is on.
  if (isHttpSyncEnabled()) {
    co_await prefs().setBool(kHttpSyncSuspendedPreference, suspended);
  } else {
    co_await prefs().remove(kHttpSyncSuspendedPreference);
  }
  co_await refreshEncryptionForced();
  notifyChanged();
}

// --- Per-scope HTTP state.

Task<void> SynchronizationBloc::moveLegacyHttpStateInto(std::string nodeId, std::string workspaceId) {
  const std::string cursorKey = scopedKey(kHttpSyncCursorFamily, workspaceId, nodeId);
  const std::string intervalKey = scopedKey(kHttpSyncIntervalFamily, workspaceId, nodeId);
  if (prefs().containsKey(cursorKey) || prefs().containsKey(intervalKey)) co_return;
  const std::vector<std::string> keys = prefs().keys();
  for (const std::string& key : keys) {
    if (isScopedHttpSyncKey(key)) co_return;
  }
  const std::optional<std::string> cursor = prefs().getString(kLegacyHttpSyncCursorPreference);
  const std::optional<std::int64_t> interval = prefs().getInt(kLegacyHttpSyncIntervalPreference);
  if (!cursor && !interval) co_return;
  if (cursor && !cursor->empty()) co_await prefs().setString(cursorKey, *cursor);
  if (interval) co_await prefs().setInt(intervalKey, *interval);
  co_await removeLegacyHttpSyncState(prefs());
}

Task<std::optional<std::string>> SynchronizationBloc::getHttpSyncCursor(std::string nodeId,
                                                                         std::string workspaceId) {
  if (nodeId.empty() || workspaceId.empty()) co_return prefs().getString(kLegacyHttpSyncCursorPreference);
  co_await moveLegacyHttpStateInto(nodeId, workspaceId);
  co_return prefs().getString(scopedKey(kHttpSyncCursorFamily, workspaceId, nodeId));
}

std::optional<std::string> SynchronizationBloc::getHttpUploadCursor(const std::string& nodeId,
                                                                    const std::string& workspaceId) const {
  return prefs().getString(scopedKey(kHttpUploadCursorFamily, workspaceId, nodeId));
}

namespace {

// A recovery's rebaseline is the clock text of the newest adopted record,
// while the sync reads its upload cursor in the encoded form; a text that is
// no clock is taken as a cursor already.
std::string uploadCursorOf(const std::optional<std::string>& rebaseline) {
  if (!rebaseline || rebaseline->empty()) return "";
  try {
    return schema::encodeHlc(crdt::Hlc::parse(*rebaseline));
  } catch (const crdt::HlcFormatError&) {
    return *rebaseline;
  }
}

Task<void> writeOrRemove(SyncPreferences& preferences, std::string key, std::string value) {
  if (value.empty()) {
    co_await preferences.remove(std::move(key));
  } else {
    co_await preferences.setString(std::move(key), std::move(value));
  }
}

}  // namespace

Task<void> SynchronizationBloc::setHttpSyncCursor(std::string nodeId, std::string workspaceId,
                                                  std::string cursor) {
  std::string key = nodeId.empty() || workspaceId.empty() ? std::string(kLegacyHttpSyncCursorPreference)
                                                          : scopedKey(kHttpSyncCursorFamily, workspaceId, nodeId);
  co_await writeOrRemove(prefs(), std::move(key), std::move(cursor));
}

Task<void> SynchronizationBloc::setHttpUploadCursor(std::string nodeId, std::string workspaceId,
                                                    std::string cursor) {
  co_await writeOrRemove(prefs(), scopedKey(kHttpUploadCursorFamily, workspaceId, nodeId), std::move(cursor));
}

Task<void> SynchronizationBloc::setHttpSyncInterval(std::string nodeId, std::string workspaceId,
                                                    Duration interval) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  std::string key = nodeId.empty() || workspaceId.empty() ? std::string(kLegacyHttpSyncIntervalPreference)
                                                          : scopedKey(kHttpSyncIntervalFamily, workspaceId, nodeId);
  co_await prefs().setInt(std::move(key), seconds);
}

Task<bool> SynchronizationBloc::hasHttpSyncState(std::string nodeId, std::string workspaceId) {
  const std::optional<std::string> cursor = co_await getHttpSyncCursor(nodeId, workspaceId);
  co_return cursor && !cursor->empty() && *cursor != "0";
}

Task<void> SynchronizationBloc::clearHttpSyncState(std::string nodeId, std::string workspaceId) {
  if (nodeId.empty() || workspaceId.empty()) {
    co_await removeLegacyHttpSyncState(prefs());
    co_await removeScopedHttpSyncKeys(prefs());
    co_return;
  }
  co_await prefs().remove(scopedKey(kHttpSyncCursorFamily, workspaceId, nodeId));
  co_await prefs().remove(scopedKey(kHttpUploadCursorFamily, workspaceId, nodeId));
  co_await prefs().remove(preferredSystemUserKey(workspaceId, nodeId));
  co_await prefs().remove(scopedKey(kHttpSyncIntervalFamily, workspaceId, nodeId));
}

// --- Recovery entry points.

Task<void> SynchronizationBloc::ensureEncryptionEnabledForRecovery(std::string operationId) {
  if (!hold_) throw StateError("Recovery-pending storage is unavailable.");
  const LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  const bool bound = inspection.reason == LocalRecoveryBlockerReason::pending && inspection.state &&
                     inspection.state->operationId == operationId &&
                     inspection.state->phase == recovery_hold::LocalRecoveryPendingPhase::localHistoryCommitted;
  if (!bound) throw StateError("Recovery encryption update binding mismatch.");
  co_await prefs().setBool(kEncryptionEnabledPreference, true);
}

Task<void> SynchronizationBloc::leaveSyncDisabledAfterRecovery() {
  co_await assertOrdinarySyncAllowed();
  co_await prefs().setBool(kHttpSyncEnabledPreference, false);
  co_await prefs().remove(kHttpSyncSuspendedPreference);
  co_await prefs().remove(kSyncPathPreference);
  co_await prefs().setString(kSyncAuthorityPreference, "none");
  co_await refreshEncryptionForced();
  notifyChanged();
}

Task<void> SynchronizationBloc::restoreHttpAfterRecovery(std::string nodeId, std::string scopeId,
                                                         std::optional<std::string> uploadCursor) {
  co_await assertHttpSyncAllowed();
  if (scopeId.empty() || nodeId.empty()) throw crypto::ArgumentError("Personal recovery sync scope is required.");
  if (evidence_) co_await evidence_->markHttpTarget();
  co_await prefs().remove(scopedKey(kHttpSyncCursorFamily, scopeId, nodeId));
  co_await writeOrRemove(prefs(), scopedKey(kHttpUploadCursorFamily, scopeId, nodeId), uploadCursorOf(uploadCursor));
  co_await prefs().remove(kSyncPathPreference);
  co_await prefs().setBool(kHttpSyncEnabledPreference, true);
  co_await prefs().setBool(kHttpSyncSuspendedPreference, false);
  co_await prefs().setString(kSyncAuthorityPreference, "http");
  co_await refreshEncryptionForced();
  notifyChanged();
}

// --- Inspection reads.

bool SynchronizationBloc::isEncryptionPreferenceEnabled() const {
  return prefs().getBool(kEncryptionEnabledPreference).value_or(false);
}

bool SynchronizationBloc::hasFilesystemSyncBookmark() const {
  return !prefs().getString(kSyncPathBookmarkPreference).value_or("").empty();
}

}  // namespace qv
