// Devices sharing one real temporary folder, each a profile of its own in the
// session's real keyring, agree on the sync key through the folder alone.
#include "quillvane/synchronization/filesystem/folder_key_exchange.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/recording_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane/synchronization/filesystem/change_file.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_rsa.h"
#include "quillvane/synchronization/filesystem/folder_sync_log.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder::key_exchange_test {
namespace {

using namespace qv::folder;
namespace fs = std::filesystem;

// One device: its profile's keyring view and its side of the exchange.
struct Node {
  std::string id;
  std::shared_ptr<test::RecordingSecureStorage> storage;
  std::unique_ptr<folder::FolderKeyExchange> exchange;
};

class FolderKeyExchange : public ::testing::Test {
 protected:
  ~FolderKeyExchange() override {
    for (auto& [name, node] : nodes_) {
      for (const std::string& key : node.storage->writtenKeys()) runTask(node.storage->remove(key));
    }
  }

  Node& node(const std::string& name) {
    auto it = nodes_.find(name);
    if (it != nodes_.end()) return it->second;
    Node created;
    created.id = generateUuidV4();
    created.storage = std::make_shared<test::RecordingSecureStorage>(
        std::make_shared<ProfileScopedSecureStorage>("p_" + generateUuidV4(), keyring_));
    created.exchange = std::make_unique<folder::FolderKeyExchange>(
        *created.storage, [this] { return syncDir(); }, log_.logger, [this] { return now_; });
    return nodes_.emplace(name, std::move(created)).first->second;
  }

  fs::path syncDir() const { return syncPath(folder_.path()); }

  bool handshake(const std::string& name) { return runTask(node(name).exchange->cryptoHandshake(node(name).id)); }

  std::optional<StoredSymmetricKey> storedKey(const std::string& name) {
    return runTask(getSymmetricKeySecureStorage(*node(name).storage, node(name).id));
  }

  // What a pass does after a handshake that answered true: the node's
  // directory exists and it writes one change file under its key.
  fs::path writeChangeFile(const std::string& name, std::int64_t millis) {
    Node& n = node(name);
    syncLogDir(syncDir(), n.id);
    crdt::Hlc hlc(Instant::fromMillis(millis), 0, n.id);
    fs::path file = syncDir() / changeFileName(hlc);
    saveSyncDataToEncryptedFile(file, fixture::oneRowContainer(hlc, name), *storedKey(name));
    return file;
  }

  fs::path nodeDir(const std::string& name) { return syncDir() / node(name).id; }
  bool hasFile(const std::string& dirOf, const std::string& prefix) {
    return fs::exists(nodeDir(dirOf) / (prefix + node(dirOf).id));
  }

  // A alone leads; B joins and is served; both are keyed.
  void twoKeyedNodes() {
    fs::create_directories(syncDir());
    now_ = 1000;
    ASSERT_TRUE(handshake("A"));
    aFile_ = writeChangeFile("A", 1'700'000'001'000);
    ASSERT_FALSE(handshake("B"));
    ASSERT_TRUE(handshake("A"));
    ASSERT_TRUE(handshake("B"));
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  fixture::TempFolder folder_;
  fixture::RecordingLog log_;
  std::map<std::string, Node> nodes_;
  std::int64_t now_ = 1000;
  fs::path aFile_;
};

TEST_F(FolderKeyExchange, LoneNodeLeadsFollowersJoinAndAdoptTheLeadersKey) {
  fs::create_directories(syncDir());
  now_ = 1234;
  EXPECT_TRUE(handshake("A"));
  ASSERT_TRUE(storedKey("A"));
  EXPECT_EQ(storedKey("A")->timestamp, 1234);
  EXPECT_TRUE(log_.sink->contains("[SYNC] assuming leading role"));
  fs::path aFile = writeChangeFile("A", 1'700'000'001'000);

  EXPECT_FALSE(handshake("B"));
  EXPECT_TRUE(log_.sink->contains("[SYNC] no log dir detected for node " + node("B").id + ", wiping keys"));
  EXPECT_TRUE(log_.sink->contains("[SYNC] assuming follower role"));
  EXPECT_TRUE(hasFile("B", "public_key_"));
  EXPECT_FALSE(storedKey("B"));
  EXPECT_EQ(readFile(nodeDir("B") / ("public_key_" + node("B").id)),
            *runTask(getPublicKeySecureStorage(*node("B").storage, node("B").id)));

  EXPECT_TRUE(handshake("A"));
  EXPECT_EQ(getSymmetricKeyFile(nodeDir("B"), node("B").id, *log_.logger)->timestamp, 1234);
  EXPECT_FALSE(hasFile("A", "symmetric_key_"));

  EXPECT_TRUE(handshake("B"));
  EXPECT_EQ(storedKey("B"), storedKey("A"));
  EXPECT_EQ(loadSyncDataFromEncryptedFile(aFile, *storedKey("B")), fixture::oneRowContainer(
                                                                         changeFileHlc(aFile), "A"));
}

TEST_F(FolderKeyExchange, KeyedFollowerServesANewNodeWhileTheLeaderIsAway) {
  twoKeyedNodes();
  writeChangeFile("B", 1'700'000'002'000);
  EXPECT_FALSE(handshake("C"));
  EXPECT_FALSE(hasFile("C", "symmetric_key_"));
  EXPECT_TRUE(handshake("B"));
  EXPECT_TRUE(hasFile("C", "symmetric_key_"));
  EXPECT_TRUE(handshake("C"));
  EXPECT_EQ(storedKey("C"), storedKey("A"));
}

TEST_F(FolderKeyExchange, LeaderWhoseKeyVanishedReexportsToEveryone) {
  twoKeyedNodes();
  ASSERT_FALSE(handshake("C"));
  ASSERT_TRUE(handshake("A"));
  ASSERT_TRUE(handshake("C"));
  runTask(node("A").storage->remove("symmetric_key-" + node("A").id));

  now_ = 9000;
  EXPECT_TRUE(handshake("A"));
  EXPECT_EQ(storedKey("A")->timestamp, 9000);
  for (const char* follower : {"B", "C"}) {
    EXPECT_EQ(getSymmetricKeyFile(nodeDir(follower), node(follower).id, *log_.logger)->timestamp, 9000) << follower;
    EXPECT_EQ(storedKey(follower)->timestamp, 1000) << follower;
    EXPECT_TRUE(handshake(follower));
    EXPECT_EQ(storedKey(follower), storedKey("A")) << follower;
  }
}

TEST_F(FolderKeyExchange, TwoLeadersAreSettledByTheOlderChangeFile) {
  fs::create_directories(syncDir());
  now_ = 1000;
  ASSERT_TRUE(handshake("A"));
  now_ = 2000;
  ASSERT_TRUE(handshake("D"));
  writeChangeFile("A", 1'700'000'001'000);
  fs::path dFile = writeChangeFile("D", 1'700'000'002'000);
  fs::path dSecond = writeChangeFile("D", 1'700'000'003'000);
  ASSERT_NE(storedKey("A"), storedKey("D"));

  EXPECT_TRUE(handshake("A"));
  EXPECT_EQ(storedKey("A")->timestamp, 1000);
  EXPECT_FALSE(handshake("D"));
  EXPECT_FALSE(fs::exists(dFile));
  EXPECT_FALSE(fs::exists(dSecond));
  EXPECT_TRUE(hasFile("D", "public_key_"));
  EXPECT_FALSE(fs::exists(nodeDir("D") / "sync.log"));

  EXPECT_TRUE(handshake("A"));
  EXPECT_TRUE(handshake("D"));
  EXPECT_EQ(storedKey("D"), storedKey("A"));
}

TEST_F(FolderKeyExchange, NodeDirectoryDeletedByHandWipesItsKeysAndItJoinsAgain) {
  twoKeyedNodes();
  std::string oldPublic = *runTask(getPublicKeySecureStorage(*node("B").storage, node("B").id));
  fs::remove_all(nodeDir("B"));

  EXPECT_FALSE(handshake("B"));
  EXPECT_FALSE(storedKey("B"));
  std::optional<std::string> newPublic = runTask(getPublicKeySecureStorage(*node("B").storage, node("B").id));
  ASSERT_TRUE(newPublic);
  EXPECT_NE(*newPublic, oldPublic);
  EXPECT_TRUE(hasFile("B", "public_key_"));
  EXPECT_TRUE(handshake("A"));
  EXPECT_TRUE(handshake("B"));
  EXPECT_EQ(storedKey("B"), storedKey("A"));
}

TEST_F(FolderKeyExchange, FollowerThatLostEveryKeyMakesANewPairAndIsServedAgain) {
  twoKeyedNodes();
  runTask(clearKeysSecureStorage(*node("B").storage, node("B").id));
  fs::remove(nodeDir("B") / ("public_key_" + node("B").id));

  // Without its public key file the node would look like a leader, so only a
  // pass that decided on following before the file went meets this state.
  NodeDirectories dirs;
  for (const char* name : {"A", "B"}) dirs.emplace_back(node(name).id, nodeDir(name));
  EXPECT_FALSE(runTask(node("B").exchange->handshakeFollower(node("B").id, dirs)));
  EXPECT_TRUE(hasFile("B", "public_key_"));
  EXPECT_FALSE(hasFile("B", "symmetric_key_"));
  EXPECT_FALSE(storedKey("B"));
  EXPECT_TRUE(handshake("A"));
  EXPECT_TRUE(handshake("B"));
  EXPECT_EQ(storedKey("B"), storedKey("A"));
}

TEST_F(FolderKeyExchange, LeaderSkipsAKeyFileOfAnotherVersionWithoutAPublicKey) {
  twoKeyedNodes();
  fs::path dir = syncDir() / "orphan";
  fs::create_directories(dir);
  std::string stale = getSymmetricKeyFile(nodeDir("B"), node("B").id, *log_.logger)->key;
  setSymmetricKeyFile(dir, "orphan", {55, stale}, *log_.logger);

  EXPECT_TRUE(handshake("A"));
  EXPECT_EQ(getSymmetricKeyFile(dir, "orphan", *log_.logger)->timestamp, 55);
  EXPECT_TRUE(log_.sink->contains("node orphan holds another key version but no public key, skipping"));
}

TEST_F(FolderKeyExchange, BadKeyFilesAreRefusedAndNothingIsStored) {
  fs::create_directories(syncDir());
  ASSERT_TRUE(handshake("A"));
  writeChangeFile("A", 1'700'000'001'000);
  ASSERT_FALSE(handshake("B"));
  std::string publicPem = *runTask(getPublicKeySecureStorage(*node("B").storage, node("B").id));
  fs::path keyFile = nodeDir("B") / ("symmetric_key_" + node("B").id);

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"255Codes", "1000\n" + codesToUtf8(encryptAsymmetric(publicPem, storedKey("A")->key).substr(1))},
      {"CodeOf300", "1000\n" + codesToUtf8(std::string(255, 'a')) + "\xC4\xAC"},
      {"Key43Characters", "1000\n" + codesToUtf8(encryptAsymmetric(publicPem, storedKey("A")->key.substr(0, 43)))},
      {"TextTimestamp", "soon\n" + codesToUtf8(encryptAsymmetric(publicPem, storedKey("A")->key))},
      {"NoCiphertext", "1000"},
  };
  for (const Case& c : cases) {
    writeFileAtomically(keyFile, c.text);
    EXPECT_THROW(handshake("B"), schema::SyncEncryptionException) << c.name;
    EXPECT_FALSE(storedKey("B")) << c.name;
  }
  EXPECT_TRUE(log_.sink->contains("Error reading symmetric key: "));
}

}  // namespace
}  // namespace qv::folder::key_exchange_test
