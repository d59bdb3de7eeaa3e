// The shared-folder part of the sync settings: the chosen root and its sync
// directory, this node's sync log, the key handshake and what the user
// interface does with sync events.
#include <glib.h>

#include <stdexcept>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/synchronization/filesystem/folder_key_exchange.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/sync_authority_migration.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/utils/app_logger.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

bool isBlankSyncPath(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
    if (!g_unichar_isspace(g_utf8_get_char(p))) return false;
  }
  return true;
}

}  // namespace

std::string SynchronizationBloc::getSyncRoot() const { return syncPath(); }

std::string SynchronizationBloc::getSyncPath() const {
  std::string root = getSyncRoot();
  if (root.empty()) return "";
  return folder::syncPath(root).string();
}

Task<std::string> SynchronizationBloc::setSyncPath(std::string path) {
  if (isBlankSyncPath(path)) throw std::invalid_argument("Sync path must not be empty");
  co_await assertOrdinarySyncAllowed();
  if (evidence_) co_await evidence_->markFilesystemTarget();
  SyncAuthorityMigration::ApplyStep useFolder = [path](SyncPreferences& prefs) -> Task<void> {
    co_await prefs.setBool(kHttpSyncEnabledPreference, false);
    co_await prefs.remove(kLegacyHttpSyncCursorPreference);
    co_await prefs.remove(kLegacyHttpSyncIntervalPreference);
    co_await prefs.setString(kSyncPathPreference, path);
  };
  co_await migration_->run(SyncAuthority::filesystem, std::move(useFolder));
  co_await refreshEncryptionForced();
  notifyChanged();
  co_return path;
}

Task<void> SynchronizationBloc::clearSyncPath() {
  co_await assertOrdinarySyncAllowed();
  co_await prefs().remove(kSyncPathPreference);
  if (prefs().getString(kSyncAuthorityPreference) == "filesystem") {
    co_await prefs().setString(kSyncAuthorityPreference, "none");
  }
  co_await refreshEncryptionForced();
  notifyChanged();
}

fs::path SynchronizationBloc::syncLogDir(const std::string& nodeId) const {
  return folder::syncLogDir(getSyncPath(), nodeId);
}

void SynchronizationBloc::addToSyncLog(const fs::path& file, const std::string& nodeId) const {
  folder::addToSyncLog(getSyncPath(), file, nodeId);
}

bool SynchronizationBloc::hasFileInSyncLog(const fs::path& file, const std::string& nodeId) const {
  return folder::hasFileInSyncLog(getSyncPath(), file, nodeId);
}

crdt::Hlc SynchronizationBloc::getLastSyncedHlc(const std::string& nodeId) const {
  return folder::getLastSyncedHlc(getSyncPath(), nodeId);
}

crdt::Hlc SynchronizationBloc::getLastSync(const folder::ModificationMap& grouping, const std::string& nodeId) const {
  return folder::getLastSync(getSyncPath(), grouping, nodeId);
}

folder::ModificationMap SynchronizationBloc::getModificationMap(const std::vector<fs::path>& changeFiles) const {
  return folder::getModificationMap(changeFiles);
}

Task<bool> SynchronizationBloc::cryptoHandshake(std::string nodeId) {
  if (!secure_storage_) throw std::logic_error("The folder key handshake needs the profile's secure storage");
  folder::FolderKeyExchange exchange(*secure_storage_, [this] { return fs::path(getSyncPath()); }, logger_);
  co_return co_await exchange.cryptoHandshake(std::move(nodeId));
}

Task<void> SynchronizationBloc::eventPipeListener(const SyncEvent& event, const std::function<void()>& refreshEpochs,
                                                  AppLogger& log, const std::string& nodeId) {
  if (event.type == SyncEventType::sync && event.count.value_or(0) > 0) {
    log.trace("[SYNC UI] Sync event received; count=" + std::to_string(*event.count) +
              ", source=" + toString(event.source) + ". Triggering epochs refresh.");
    if (refreshEpochs) refreshEpochs();
    co_return;
  }
  if (event.type != SyncEventType::exception || event.source != SyncEventSource::filesystem || !event.error) {
    co_return;
  }
  bool updateRequired = false;
  try {
    std::rethrow_exception(event.error);
  } catch (const SyncUpdateRequiredException&) {
    updateRequired = true;
  } catch (...) {
  }
  std::string path = event.filesystemPath.value_or("");
  if (updateRequired && !path.empty() && path == getSyncPath()) co_await clearSyncCompatibilityError(nodeId);
}

Task<void> SynchronizationBloc::clearSyncCompatibilityError(const std::string& nodeId) {
  co_await prefs().remove(kSyncCompatibilityErrorPreferencePrefix + nodeId);
}

}  // namespace qv
