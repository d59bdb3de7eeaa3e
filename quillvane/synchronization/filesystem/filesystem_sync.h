// FilesystemSync: the shared-folder transport. Each device is a node named by
// its entry database's node id; it writes its own changes as encrypted,
// write-once change files into the sync directory and merges every other
// node's files once, remembering them in its sync log. Files are created
// whole under a dot-named sibling and renamed into place without replacing,
// so no node ever lists a half-written change file. A pass or a reset runs
// one at a time (BaseSync); the transport keeps no state between passes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/synchronization/base_sync.h"
#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv {

class SecureStorage;
class SynchronizationBloc;

namespace folder {
class SyncLogSnapshot;
}

// What a reset did; compared by identity only, never stored.
enum class FilesystemResetResult { reset, notReset, unreadableContents };

// What the container-version inspection of one directory found.
struct FilesystemPayloadInspection {
  bool allVersionsKnown = true;
  bool canReset = false;
  std::optional<SyncUpdateRequiredException> refusal;
  // The base name of every entry of the directory when it was listed.
  std::set<std::string> scannedEntries;
};

struct FilesystemSyncCollaborators {
  std::shared_ptr<SynchronizationBloc> settings;
  // Where the folder's sync key is kept (the profile's secure storage).
  std::shared_ptr<SecureStorage> secureStorage;
  std::shared_ptr<SyncEventPipe> events;
  // The user consolidation, run once after a pass merged rows of others.
  std::function<Task<void>()> consolidateUser;
  // The suppressed personal content-key ids; optional.
  std::function<Task<std::set<std::string>>()> readSuppressedContentKeyIds;
};

class FilesystemSync final : public BaseSync {
 public:
  FilesystemSync(Duration period, std::string nodeId, std::shared_ptr<AppLogger> logger, MergeData mergeData,
                 CaptureChangeset captureChangeset, FilesystemSyncCollaborators with);

  // Moves the sync directory at `path` into an archive beside it when its
  // contents are of an earlier layout; notReset while a pass runs, when the
  // path is no longer the configured sync directory, or when its entries
  // changed while it was inspected.
  Task<FilesystemResetResult> resetSync(std::filesystem::path path);

  // The versions of the change files directly in `dir`. Without a key the
  // stored sync key is used once there is a file to read. Names that are
  // not change file names are left out.
  Task<FilesystemPayloadInspection> inspectPayloadVersions(std::filesystem::path dir,
                                                           std::optional<folder::StoredSymmetricKey> key);

 protected:
  Task<void> syncImpl() override;

 private:
  Task<void> fsSync(std::filesystem::path syncDir);
  // The change files of the listing, less the names that are not change
  // file names (warned about and skipped).
  std::vector<std::filesystem::path> changeFilesOf(const std::vector<std::filesystem::path>& listing);
  Task<std::int64_t> readFromFile(std::filesystem::path file, folder::StoredSymmetricKey key,
                                  folder::SyncLogSnapshot& log);
  Task<std::int64_t> writeToFile(std::filesystem::path syncDir, crdt::Hlc since, folder::StoredSymmetricKey key);
  Task<FilesystemResetResult> archiveResetTarget(std::filesystem::path path);
  // The refusal in place of a folder-reading failure, when the folder holds
  // a file of a newer version; otherwise the failure itself.
  Task<std::exception_ptr> refusalOr(std::exception_ptr failure, std::filesystem::path dir,
                                     std::optional<folder::StoredSymmetricKey> key);
  void reportFailure(std::exception_ptr failure, const std::string& path);
  Task<std::optional<folder::StoredSymmetricKey>> storedKey();

  FilesystemSyncCollaborators with_;
};

}  // namespace qv
