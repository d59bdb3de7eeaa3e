// How the devices sharing a folder agree on one sync key. Judged afresh at
// every pass from the folder and secure storage: one node leads (its node
// directory holds no public key file) and owns the key; every other node
// publishes an RSA public key in its node directory and receives the key
// encrypted to it, from the leader or from any follower that holds it. Two
// leaders are settled by the oldest change file; the younger gives up its
// directory and files and joins as a follower. No lock is taken: every
// writer of a file writes the same text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"

namespace qv {
class AppLogger;
class SecureStorage;
}  // namespace qv

namespace qv::folder {

// Node directories by base name, in listing order.
using NodeDirectories = std::vector<std::pair<std::string, std::filesystem::path>>;

class FolderKeyExchange {
 public:
  using SyncDirectory = std::function<std::filesystem::path()>;
  using NowMillis = std::function<std::int64_t()>;

  FolderKeyExchange(SecureStorage& storage, SyncDirectory syncDirectory, std::shared_ptr<AppLogger> log,
                    NowMillis nowMillis = {});

  // True when this node holds a usable sync key and the pass may go on.
  Task<bool> cryptoHandshake(std::string nodeId);

  Task<bool> isNodeLeading(std::string nodeId, std::filesystem::path syncDirectory, NodeDirectories dirs);
  // One entry per change file, oldest first, whose writer has a node
  // directory without a public key file.
  std::vector<std::string> multipleLeadersExist(const NodeDirectories& dirs,
                                                const std::vector<std::filesystem::path>& changeFiles);
  Task<bool> handshakeLeading(std::string nodeId, NodeDirectories dirs);
  Task<bool> handshakeFollower(std::string nodeId, NodeDirectories dirs);
  // Gives up a leader role: this node's directory and its change files go.
  void clearParticularNodeData(const std::string& nodeId, const std::vector<std::filesystem::path>& changeFiles);
  Task<void> generatePKI(std::string nodeId);
  // The sync key text encrypted to a node's public key, as its key file holds it.
  static std::string encryptSymmetricKey(const std::string& publicPem, const std::string& keyText);

 private:
  void exportSymmetricKey(const std::string& publicPem, const StoredSymmetricKey& key, const std::string& nodeId,
                          const std::filesystem::path& dir);
  // Decrypts a key file's ciphertext and checks that it holds a sync key.
  StoredSymmetricKey decryptKeyFile(const StoredSymmetricKey& keyFile, const std::string& privatePem);
  Task<bool> publishPublicKey(std::string nodeId, std::filesystem::path ownDir);
  void serveJoiningNodes(const NodeDirectories& dirs, const StoredSymmetricKey& key);

  SecureStorage& storage_;
  SyncDirectory syncDirectory_;
  std::shared_ptr<AppLogger> log_;
  NowMillis nowMillis_;
};

}  // namespace qv::folder
