// SynchronizationBloc: the session's sync settings and the one place every
// sync path asks whether it may run. It owns no transport and no timer;
// every value lives in the profile's live preference store, so every
// instance and every other reader of the same keys sees one truth. It keeps
// the HTTP switch and its suspension, the sync authority (which transport
// owns sync), the per-scope HTTP cursors and intervals, the encryption
// preference and the derived encryption-forced flag, and the guard chains.
// A change of the authority goes through the journaled migration, one
// migration at a time. Operations are sequences of single-key writes; a
// failure leaves the keys written before it, except that authority changes
// are rolled back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/bloc/account_collaborators.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"
#include "quillvane/synchronization/sync_authority.h"

namespace qv {

class AppLogger;
class PersonalRemoteBindingEvidenceStore;
class PreferenceStore;
class SyncAuthorityMigration;
class SyncPreferences;
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}  // namespace recovery_hold

inline constexpr char kEncryptionEnabledPreference[] = "quillvane_encryption_enabled_v1";
inline constexpr char kEncryptionForcedPreference[] = "quillvane_epoch_encryption_forced_v1";
inline constexpr char kSyncPathBookmarkPreference[] = "quillvane_syncPath_secureBookmark";

// The protection setting cannot be told: no preference store, or a stored
// value that is not a boolean. Writers fail closed on it.
class EncryptionSettingUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The HTTP guard's refusal: no signed-in account whose personal authority
// has been checked and is in order.
class HttpSyncAccountAccessUnavailable : public std::runtime_error {
 public:
  HttpSyncAccountAccessUnavailable()
      : std::runtime_error("Connect your account and finish Data access setup before HTTP sync can run.") {}
};

// Folder publication refused for good once the profile was bound to HTTP.
class FilesystemSyncHeldForHttpAuthority : public std::runtime_error {
 public:
  FilesystemSyncHeldForHttpAuthority()
      : std::runtime_error(
            "Filesystem sync is paused for this HTTP-bound profile. Connect and sync over HTTP to verify "
            "encryption access before publishing protected edits.") {}
};

// A change of the sync settings; it carries nothing.
struct SyncSettingsChange {};

struct SynchronizationBlocCollaborators {
  std::shared_ptr<PreferenceStore> preferences;
  // Both optional.
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidenceStore;
  // Complete to allow, fail to refuse. Without an ordinary guard ordinary
  // sync is allowed; without an HTTP guard HTTP sync is refused with
  // HttpSyncAccountAccessUnavailable.
  std::function<Task<void>()> ordinarySyncGuard;
  std::function<Task<void>()> httpSyncGuard;
  // Without one, the session's logger or the console.
  std::shared_ptr<AppLogger> logger;
};

class SynchronizationBloc : public HttpSyncControl {
 public:
  // Settings over `preferences` alone: no hold, no evidence, ordinary sync
  // allowed and HTTP sync refused.
  explicit SynchronizationBloc(std::shared_ptr<PreferenceStore> preferences);
  explicit SynchronizationBloc(SynchronizationBlocCollaborators with);
  ~SynchronizationBloc();

  // --- Guards: complete to allow, or fail with the refusing check's error.
  // Ordinary sync actions: the ordinary guard, then the hold.
  Task<void> assertOrdinarySyncAllowed();
  // HTTP actions: the whole ordinary chain, then the HTTP guard.
  Task<void> assertHttpSyncAllowed();
  // Automatic key-wrap publication: the hold alone.
  Task<void> assertAutomaticWrapPublicationAllowed();
  // Writing to the shared folder: refused once the evidence shows an HTTP target.
  Task<void> assertFilesystemPublicationAllowed();
  Task<recovery_hold::LocalRecoveryPendingInspection> inspectRecoveryPendingState();

  // --- States.
  bool isHttpSyncEnabled() const;
  bool isHttpSyncSuspended() const;
  // Enabled, not suspended, no hold and the HTTP guard chain passes.
  Task<bool> isHttpSyncActive();
  // No hold, and HTTP sync active or a folder chosen.
  Task<bool> isAnySyncEnabled();
  // The preference when true; otherwise the derived flag, which every
  // settings change and every enforceSingleSyncAuthority rewrite with
  // isAnySyncEnabled, so encryption is on while any sync runs.
  // EncryptionSettingUnreadable without a preference store or for a stored
  // preference of another type ("true", 1, null).
  bool isEncryptionEnabled() const;
  bool isEncryptionForced() const;
  SyncAuthority getSyncAuthority() const;
  // The transport that may run now, after settling a pending migration and
  // making the stored authority agree with the two settings.
  Task<SyncAuthority> enforceSingleSyncAuthority();

  // --- Changes.
  Task<void> setHttpSyncEnabled(bool enabled);
  Task<void> setEncryptionEnabled(bool enabled);
  Task<void> suspendHttpSync() override;
  Task<void> resumeHttpSync() override;

  // --- Per-scope HTTP state: the scope's workspace id and this node's id.
  // The first scope whose cursor is read takes over the unscoped legacy state.
  Task<std::optional<std::string>> getHttpSyncCursor(std::string nodeId, std::string workspaceId);
  std::optional<std::string> getHttpUploadCursor(const std::string& nodeId, const std::string& workspaceId) const;
  // An empty cursor removes it.
  Task<void> setHttpSyncCursor(std::string nodeId, std::string workspaceId, std::string cursor);
  Task<void> setHttpUploadCursor(std::string nodeId, std::string workspaceId, std::string cursor);
  // Whole seconds, truncated.
  Task<void> setHttpSyncInterval(std::string nodeId, std::string workspaceId, Duration interval);
  // A download cursor that is there, not empty and not "0".
  Task<bool> hasHttpSyncState(std::string nodeId, std::string workspaceId);
  // With both ids the scope's four keys; otherwise all HTTP state.
  Task<void> clearHttpSyncState(std::string nodeId, std::string workspaceId);

  // --- Recovery entry points.
  Task<void> ensureEncryptionEnabledForRecovery(std::string operationId);
  Task<void> leaveSyncDisabledAfterRecovery();
  Task<void> restoreHttpAfterRecovery(std::string nodeId, std::string scopeId,
                                      std::optional<std::string> uploadCursor = std::nullopt);

  // --- Inspection reads.
  bool isEncryptionPreferenceEnabled() const;
  bool hasFilesystemSyncBookmark() const;
  // The chosen shared sync folder, or the empty text.
  std::string getSyncRoot() const { return syncPath(); }

  // After setHttpSyncEnabled, suspendHttpSync, resumeHttpSync and the two
  // recovery restores.
  EventStream<SyncSettingsChange>& syncSettingsChanged() { return syncSettingsChanged_; }

 private:
  SyncPreferences& prefs() const;
  std::string syncPath() const;
  Task<void> refreshEncryptionForced();
  Task<void> storeSuspension(bool suspended);
  void notifyChanged() { syncSettingsChanged_.add(SyncSettingsChange{}); }
  Task<bool> holdBlocks();
  Task<bool> httpSyncAllowed();
  Task<void> moveLegacyHttpStateInto(std::string nodeId, std::string workspaceId);

  std::shared_ptr<PreferenceStore> preferences_;
  std::shared_ptr<SyncPreferences> sync_preferences_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidence_;
  std::function<Task<void>()> ordinary_guard_;
  std::function<Task<void>()> http_guard_;
  std::shared_ptr<AppLogger> logger_;
  std::unique_ptr<SyncAuthorityMigration> migration_;
  EventStream<SyncSettingsChange> syncSettingsChanged_;
  // The file held a value the store does not keep (null, an object) when
  // it was read; it counts until a boolean is stored.
  bool illTypedAtLoad_ = false;
};

}  // namespace qv
