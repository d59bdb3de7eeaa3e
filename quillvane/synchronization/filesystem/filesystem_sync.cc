#include "quillvane/synchronization/filesystem/filesystem_sync.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/synchronization/filesystem/change_file.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_sync_log.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "quillvane/synchronization/sync_eligibility_filter.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

template <class First, class... Rest>
bool isOneOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const First&) {
    return true;
  } catch (...) {
  }
  if constexpr (sizeof...(Rest) > 0) {
    return isOneOf<Rest...>(failure);
  } else {
    return false;
  }
}

// A defect of the program (a missing value, a broken invariant) is raised
// unreported; everything else, a clock value in a name that does not parse
// included, is the folder's and reported on the event pipe.
bool isProgramDefect(const std::exception_ptr& failure) {
  return !isOneOf<std::invalid_argument>(failure) &&
         isOneOf<std::logic_error, std::bad_optional_access, std::bad_function_call>(failure);
}

// A change file that could not be read, decoded or decrypted.
bool isReadFailure(const std::exception_ptr& failure) {
  return isOneOf<FileError, fs::filesystem_error, schema::FormatException, schema::SyncEncryptionException>(failure);
}

// A container of another layout or version.
bool isContainerFailure(const std::exception_ptr& failure) {
  return isOneOf<schema::SyncCompatibilityException, schema::SyncDataFormatException>(failure);
}

std::set<std::string> entryNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Temporary siblings a write of `target` left when it was cut off.
void removeAbandonedTemporaries(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path(), error)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
  }
}

}  // namespace

FilesystemSync::FilesystemSync(Duration period, std::string nodeId, std::shared_ptr<AppLogger> logger,
                               MergeData mergeData, CaptureChangeset captureChangeset, FilesystemSyncCollaborators with)
    : BaseSync(period, std::move(nodeId), std::move(logger), std::move(mergeData), std::move(captureChangeset)),
      with_(std::move(with)) {
  if (!with_.settings || !with_.secureStorage || !with_.events) {
    throw std::invalid_argument("FilesystemSync needs the sync settings, the secure storage and the event pipe");
  }
}

Task<void> FilesystemSync::syncImpl() {
  const std::string root = with_.settings->getSyncRoot();
  const fs::path syncDir = root.empty() ? fs::path() : folder::syncPath(root);
  std::exception_ptr failure;
  try {
    co_await with_.settings->assertOrdinarySyncAllowed();
    co_await with_.settings->assertFilesystemPublicationAllowed();
    if (syncDir.empty()) {
      logger().debug("[SYNC] sync path is empty, skipping...");
      co_return;
    }
    folder::executeWithSecureBookmark(root, [this](const fs::path& at) { folder::openDirectory(at, logger()); });
    try {
      co_await fsSync(syncDir);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && isContainerFailure(failure)) {
      std::exception_ptr original = failure;
      failure = co_await refusalOr(original, syncDir, std::nullopt);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (!isProgramDefect(failure)) reportFailure(failure, syncDir.string());
  std::rethrow_exception(failure);
}

Task<void> FilesystemSync::fsSync(fs::path syncDir) {
  logger().info("[SYNC] syncing filesystem...");
  co_await with_.settings->assertFilesystemPublicationAllowed();
  std::vector<fs::path> listing = folder::executeWithSecureBookmark(syncDir, [this](const fs::path& at) {
    folder::openDirectory(at, logger());
    return folder::getSyncFiles(at, logger());
  });
  const bool handshakeDone = co_await with_.settings->cryptoHandshake(nodeId());
  if (!handshakeDone) {
    logger().info("[SYNC] crypto handshake not completed yet, skipping...");
    co_return;
  }
  std::optional<folder::StoredSymmetricKey> key = co_await storedKey();
  if (!key) {
    logger().error("[SYNC] symmetric key not found for node " + nodeId() + ", skipping...");
    throw sync::SyncMissingCryptoKeyException("Symmetric key not found");
  }
  // The node directory marks this node's role for the others' handshakes.
  folder::executeWithSecureBookmark(syncDir, [this](const fs::path& at) { folder::syncLogDir(at, nodeId()); });
  const std::vector<fs::path> changeFiles = changeFilesOf(listing);
  const folder::ModificationMap grouping = folder::getModificationMap(changeFiles);
  folder::SyncLogSnapshot log = folder::SyncLogSnapshot::read(syncDir, nodeId());
  const crdt::Hlc lastSync = folder::getLastSync(log, grouping, nodeId());

  std::int64_t remoteApplied = 0;
  for (const auto& [writer, files] : grouping) {
    if (writer == nodeId()) continue;
    for (const auto& [hlc, file] : files) remoteApplied += co_await readFromFile(file, *key, log);
  }
  logger().debug("[SYNC] found " + std::to_string(changeFiles.size()) + " files");
  if (remoteApplied > 0 && with_.consolidateUser) co_await with_.consolidateUser();
  const std::int64_t localWritten = co_await writeToFile(syncDir, lastSync, *key);
  const std::int64_t total = remoteApplied + localWritten;
  logger().trace("[SYNC][FS] change_summary remote_applied=" + std::to_string(remoteApplied) +
                 " local_written=" + std::to_string(localWritten) + " total=" + std::to_string(total));
  with_.events->add(SyncEvent::sync(SyncEventSource::filesystem, total, {.filesystemPath = syncDir.string()}));
}

std::vector<fs::path> FilesystemSync::changeFilesOf(const std::vector<fs::path>& listing) {
  std::vector<fs::path> changeFiles;
  changeFiles.reserve(listing.size());
  for (const fs::path& file : listing) {
    if (folder::isChangeFileName(file)) {
      changeFiles.push_back(file);
    } else {
      logger().warning("[SYNC] " + file.string() + " is not a change file, skipping...");
    }
  }
  return changeFiles;
}

Task<std::int64_t> FilesystemSync::readFromFile(fs::path file, folder::StoredSymmetricKey key,
                                                folder::SyncLogSnapshot& log) {
  logger().info("[SYNC] reading file " + file.string());
  if (log.contains(file)) {
    logger().info("[SYNC] file " + file.string() + " already in sync log, skipping...");
    co_return 0;
  }
  std::optional<schema::SyncDataStructure> container;
  std::exception_ptr failure;
  try {
    container = folder::executeWithSecureBookmark(
        file, [&key](const fs::path& at) { return folder::loadSyncDataFromEncryptedFile(at, key); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isReadFailure(failure)) {
      std::exception_ptr original = failure;
      failure = co_await refusalOr(original, file.parent_path(), key);
    }
    std::rethrow_exception(failure);
  }
  const auto rows = static_cast<std::int64_t>(schema::countChangesets(container->changeset()));
  co_await mergeData()(std::move(*container));
  log.add(file);
  co_return rows;
}

Task<std::int64_t> FilesystemSync::writeToFile(fs::path syncDir, crdt::Hlc since, folder::StoredSymmetricKey key) {
  synchronization::SyncCaptureResult capture = co_await captureChangeset()(since);
  if (with_.readSuppressedContentKeyIds) {
    const std::set<std::string> suppressed = co_await with_.readSuppressedContentKeyIds();
    capture.changeset = synchronization::SyncEligibilityFilter::excludeSuppressedPersonalContentKeys(capture.changeset, suppressed);
  }
  const auto count = static_cast<std::int64_t>(schema::countChangesets(capture.changeset));
  const fs::path target = syncDir / folder::changeFileName(capture.closingHlc);
  if (count == 0 && since.time() == capture.closingHlc.time()) {
    logger().debug("[SYNC] no changes, skipping...");
    co_return 0;
  }
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error))) {
    logger().info("[SYNC] file " + target.string() + " already exists, skipping...");
    co_return 0;
  }
  logger().info("[SYNC] writing file " + target.string());
  schema::SyncDataStructure container(BaseSync::schemaVersion, std::move(capture.changeset));
  try {
    folder::executeWithSecureBookmark(target, [&](const fs::path& at) {
      removeAbandonedTemporaries(at);
      folder::saveSyncDataToEncryptedFile(at, container, key);
    });
  } catch (const FileError& error) {
    // Only this node writes its names, so the file that won is its own.
    if (error.errorNumber() != EEXIST) throw;
    logger().info("[SYNC] file " + target.string() + " already exists, skipping...");
    co_return 0;
  }
  co_return count;
}

Task<FilesystemPayloadInspection> FilesystemSync::inspectPayloadVersions(fs::path dir,
                                                                         std::optional<folder::StoredSymmetricKey> key) {
  FilesystemPayloadInspection inspection;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    inspection.scannedEntries.insert(name);
    std::error_code error;
    if (entry.is_directory(error)) {
      if (name.starts_with("log_")) inspection.canReset = true;
    } else if (entry.is_regular_file(error) && !name.starts_with(".") && folder::isChangeFileName(entry.path())) {
      files.push_back(entry.path());
    }
  }
  if (!files.empty() && !key) key = co_await storedKey();
  for (const fs::path& file : files) {
    std::optional<std::int64_t> version;
    try {
      version = folder::storedFilesystemSyncSchemaVersion(readRegularFile(file, folder::kMaxChangeFileBytes),
                                                          key ? &*key : nullptr);
    } catch (const FileError&) {
    } catch (const fs::filesystem_error&) {
    } catch (const schema::FormatException&) {
    }
    if (!version) {
      inspection.allVersionsKnown = false;
    } else if (std::optional<SyncUpdateRequiredException> required =
                   syncUpdateRequiredFor(version, SyncEventSource::filesystem)) {
      co_return FilesystemPayloadInspection{true, false, *required, std::move(inspection.scannedEntries)};
    } else if (*version < BaseSync::schemaVersion) {
      inspection.canReset = true;
    }
  }
  if (!inspection.allVersionsKnown) inspection.canReset = false;
  co_return inspection;
}

Task<FilesystemResetResult> FilesystemSync::resetSync(fs::path path) {
  if (isSyncing()) co_return FilesystemResetResult::notReset;
  auto result = std::make_shared<FilesystemResetResult>(FilesystemResetResult::notReset);
  auto self = std::static_pointer_cast<FilesystemSync>(shared_from_this());
  Action reset = [self, path, result]() -> Task<void> {
    co_await self->with_.settings->assertOrdinarySyncAllowed();
    co_await self->with_.settings->assertFilesystemPublicationAllowed();
    const std::string root = self->with_.settings->getSyncRoot();
    if (!root.empty() && folder::syncPath(root) == path) *result = co_await self->archiveResetTarget(path);
  };
  co_await runSerializedSync(std::move(reset));
  co_return *result;
}

Task<FilesystemResetResult> FilesystemSync::archiveResetTarget(fs::path path) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(path, error))) co_return FilesystemResetResult::notReset;
  FilesystemPayloadInspection inspection = co_await inspectPayloadVersions(path, std::nullopt);
  if (inspection.refusal) {
    reportFailure(std::make_exception_ptr(*inspection.refusal), path.string());
    co_return FilesystemResetResult::notReset;
  }
  if (!inspection.allVersionsKnown) co_return FilesystemResetResult::unreadableContents;
  if (!inspection.canReset || fs::path(with_.settings->getSyncPath()) != path ||
      entryNames(path) != inspection.scannedEntries) {
    co_return FilesystemResetResult::notReset;
  }
  std::string pattern = (path.parent_path() / "XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw FileError("create an archive directory for", path, errno);
  const fs::path archive(pattern);
  try {
    fs::rename(path, archive / path.filename());
  } catch (const fs::filesystem_error&) {
    fs::remove(archive, error);
    throw;
  }
  co_return FilesystemResetResult::reset;
}

Task<std::exception_ptr> FilesystemSync::refusalOr(std::exception_ptr failure, fs::path dir,
                                                   std::optional<folder::StoredSymmetricKey> key) {
  FilesystemPayloadInspection inspection = co_await inspectPayloadVersions(std::move(dir), std::move(key));
  if (inspection.refusal) co_return std::make_exception_ptr(*inspection.refusal);
  co_return failure;
}

void FilesystemSync::reportFailure(std::exception_ptr failure, const std::string& path) {
  with_.events->add(SyncEvent::exception(SyncEventSource::filesystem, std::move(failure), path));
}

Task<std::optional<folder::StoredSymmetricKey>> FilesystemSync::storedKey() {
  co_return co_await folder::getSymmetricKeySecureStorage(*with_.secureStorage, nodeId());
}

}  // namespace qv
