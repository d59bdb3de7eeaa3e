#include "quillvane/synchronization/filesystem/folder_key_exchange.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_rsa.h"
#include "quillvane/synchronization/filesystem/folder_sync_log.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/utils/app_logger.h"

namespace qv::folder {
namespace fs = std::filesystem;
namespace {

std::int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const fs::path* findDir(const NodeDirectories& dirs, const std::string& name) {
  for (const auto& [dirName, path] : dirs) {
    if (dirName == name) return &path;
  }
  return nullptr;
}

bool hasPublicKeyFile(const fs::path& dir, const std::string& nodeId) {
  std::error_code error;
  return fs::exists(publicKeyFilePath(dir, nodeId), error);
}

}  // namespace

FolderKeyExchange::FolderKeyExchange(SecureStorage& storage, SyncDirectory syncDirectory,
                                     std::shared_ptr<AppLogger> log, NowMillis nowMillis)
    : storage_(storage),
      syncDirectory_(std::move(syncDirectory)),
      log_(std::move(log)),
      nowMillis_(nowMillis ? std::move(nowMillis) : NowMillis(&systemMillis)) {}

Task<bool> FolderKeyExchange::cryptoHandshake(std::string nodeId) {
  fs::path syncDirectory = syncDirectory_();
  NodeDirectories dirs;
  executeWithSecureBookmark(syncDirectory, [&](const fs::path& path) {
    for (fs::path& dir : getLogDirs(path, *log_)) dirs.emplace_back(dir.filename().string(), std::move(dir));
  });
  log_->info("[SYNC] performing crypto handshake");
  if (findDir(dirs, nodeId) == nullptr) {
    log_->info("[SYNC] no log dir detected for node " + nodeId + ", wiping keys");
    co_await clearKeysSecureStorage(storage_, nodeId);
  }
  bool leading = co_await isNodeLeading(nodeId, syncDirectory, dirs);
  if (leading) {
    log_->info("[SYNC] assuming leading role");
    co_return co_await handshakeLeading(nodeId, std::move(dirs));
  }
  log_->info("[SYNC] assuming follower role");
  co_return co_await handshakeFollower(nodeId, std::move(dirs));
}

Task<bool> FolderKeyExchange::isNodeLeading(std::string nodeId, fs::path syncDirectory, NodeDirectories dirs) {
  std::vector<std::pair<crdt::Hlc, fs::path>> files;
  for (fs::path& file : getSyncFiles(syncDirectory, *log_)) {
    // The pass warns about names that are no change file; they settle nothing here.
    if (isChangeFileName(file)) files.emplace_back(changeFileHlc(file), std::move(file));
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.first.compareTo(b.first) < 0; });
  std::vector<fs::path> sorted;
  for (auto& [hlc, file] : files) sorted.push_back(file);

  std::vector<std::string> leaders = multipleLeadersExist(dirs, sorted);
  if (leaders.size() > 1) {
    if (leaders.front() == nodeId) co_return true;
    if (std::find(leaders.begin(), leaders.end(), nodeId) != leaders.end()) {
      clearParticularNodeData(nodeId, sorted);
      co_return false;
    }
  }
  if (!sorted.empty() && !dirs.empty()) {
    const fs::path* own = findDir(dirs, nodeId);
    co_return !(own == nullptr || hasPublicKeyFile(*own, nodeId));
  }
  co_return true;
}

std::vector<std::string> FolderKeyExchange::multipleLeadersExist(const NodeDirectories& dirs,
                                                                 const std::vector<fs::path>& changeFiles) {
  std::vector<std::string> leaders;
  for (const fs::path& file : changeFiles) {
    std::string writer = changeFileHlc(file).nodeId();
    const fs::path* dir = findDir(dirs, writer);
    if (dir != nullptr && !hasPublicKeyFile(*dir, writer)) leaders.push_back(writer);
  }
  return leaders;
}

void FolderKeyExchange::clearParticularNodeData(const std::string& nodeId, const std::vector<fs::path>& changeFiles) {
  fs::path syncDirectory = syncDirectory_();
  executeWithSecureBookmark(syncDirectory, [&](const fs::path& path) {
    fs::remove_all(syncLogDir(path, nodeId));
    for (const fs::path& file : changeFiles) {
      if (changeFileHlc(file).nodeId() == nodeId) fs::remove(file);
    }
  });
}

Task<bool> FolderKeyExchange::handshakeLeading(std::string nodeId, NodeDirectories dirs) {
  std::optional<StoredSymmetricKey> stored = co_await getSymmetricKeySecureStorage(storage_, nodeId);
  if (!stored) {
    stored = generateSymmetricKey(nowMillis_());
    co_await setSymmetricKeySecureStorage(storage_, nodeId, *stored);
  }
  for (const auto& [name, dir] : dirs) {
    std::optional<StoredSymmetricKey> keyFile = getSymmetricKeyFile(dir, name, *log_);
    std::optional<std::string> publicPem = getPublicKeyFile(dir, name, *log_);
    if (keyFile && keyFile->timestamp == stored->timestamp) continue;
    if (!publicPem) {
      // A key of another version where no public key was published: nothing
      // to encrypt the new key to until that node publishes one.
      if (keyFile) log_->warning("[SYNC] node " + name + " holds another key version but no public key, skipping");
      continue;
    }
    exportSymmetricKey(*publicPem, *stored, name, dir);
  }
  co_return true;
}

Task<bool> FolderKeyExchange::handshakeFollower(std::string nodeId, NodeDirectories dirs) {
  fs::path ownDir = syncLogDir(syncDirectory_(), nodeId);
  std::optional<StoredSymmetricKey> keyFile = getSymmetricKeyFile(ownDir, nodeId, *log_);
  std::optional<StoredSymmetricKey> stored = co_await getSymmetricKeySecureStorage(storage_, nodeId);
  std::optional<std::string> publicPem = co_await getPublicKeySecureStorage(storage_, nodeId);
  std::optional<std::string> privatePem = co_await getPrivateKeySecureStorage(storage_, nodeId);

  if (keyFile && !stored && privatePem) {
    co_await setSymmetricKeySecureStorage(storage_, nodeId, decryptKeyFile(*keyFile, *privatePem));
    co_return true;
  }
  if (!keyFile || !stored) {
    if (!keyFile && !publicPem) co_return co_await publishPublicKey(nodeId, ownDir);
    if (!publicPem && !privatePem && !hasPublicKeyFile(ownDir, nodeId)) {
      // Every key of this node is lost: the key file was encrypted to a pair
      // that no longer exists. Drop it and join again with a new pair.
      fs::remove(symmetricKeyFilePath(ownDir, nodeId));
      co_return co_await publishPublicKey(nodeId, ownDir);
    }
    if (!hasPublicKeyFile(ownDir, nodeId)) {
      if (publicPem) setPublicKeyFile(ownDir, nodeId, *publicPem, *log_);
      co_return false;
    }
    co_return stored.has_value();
  }
  if (keyFile->timestamp != stored->timestamp) {
    if (!privatePem) throw sync::SyncMissingCryptoKeyException("Private key not found");
    stored = decryptKeyFile(*keyFile, *privatePem);
    co_await setSymmetricKeySecureStorage(storage_, nodeId, *stored);
  }
  serveJoiningNodes(dirs, *stored);
  co_return true;
}

Task<bool> FolderKeyExchange::publishPublicKey(std::string nodeId, fs::path ownDir) {
  co_await generatePKI(nodeId);
  std::optional<std::string> publicPem = co_await getPublicKeySecureStorage(storage_, nodeId);
  if (!publicPem) throw sync::SyncMissingCryptoKeyException("Public key not found");
  setPublicKeyFile(ownDir, nodeId, *publicPem, *log_);
  co_return false;
}

void FolderKeyExchange::serveJoiningNodes(const NodeDirectories& dirs, const StoredSymmetricKey& key) {
  for (const auto& [name, dir] : dirs) {
    std::optional<std::string> publicPem = getPublicKeyFile(dir, name, *log_);
    if (!publicPem) continue;
    std::error_code error;
    if (fs::exists(symmetricKeyFilePath(dir, name), error)) continue;
    exportSymmetricKey(*publicPem, key, name, dir);
  }
}

Task<void> FolderKeyExchange::generatePKI(std::string nodeId) {
  AsymmetricKeyPair pair = generateAsymmetricKey();
  co_await setPublicKeySecureStorage(storage_, nodeId, pair.publicPem);
  co_await setPrivateKeySecureStorage(storage_, nodeId, pair.privatePem);
}

void FolderKeyExchange::exportSymmetricKey(const std::string& publicPem, const StoredSymmetricKey& key,
                                           const std::string& nodeId, const fs::path& dir) {
  setSymmetricKeyFile(dir, nodeId, {key.timestamp, encryptSymmetricKey(publicPem, key.key)}, *log_);
}

std::string FolderKeyExchange::encryptSymmetricKey(const std::string& publicPem, const std::string& keyText) {
  return encryptAsymmetric(publicPem, keyText);
}

StoredSymmetricKey FolderKeyExchange::decryptKeyFile(const StoredSymmetricKey& keyFile, const std::string& privatePem) {
  StoredSymmetricKey key{keyFile.timestamp, decryptAsymmetric(privatePem, keyFile.key)};
  requireSyncKeyText(key.key);
  return key;
}

}  // namespace qv::folder
