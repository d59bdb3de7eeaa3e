// The handshake against a scripted socket with fixed nonces: the proofs on
// the wire are the frozen vectors of loopback_token_test.cc.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "base/async/run.h"
#include "base/async/scheduler.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kSecretHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kClientNonce = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

// Bytes 32 to 63: the client nonce above.
class FixedRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(32 + i);
  }
};

Json hello() {
  return Json::parse(R"({"protocolVersion":4,"agentId":"svc","agentVersion":"2.1.0","platformFamily":"wayland",
    "desktopFamily":"gnome","sessionType":"wayland","installPath":"/opt/svc","bootSessionId":"boot-1",
    "capabilities":{"supportsFocusTracking":true,"supportsWindowTitleTracking":true,"supportsIdleTracking":true,
      "supportsLockTracking":true,"supportsWorkspaceTracking":false,"supportsFullscreenTracking":false,
      "supportsUrlTracking":false,"supportsRedactionAtSource":false,"requiresUserPermission":false,
      "requiresExternalHelper":true},
    "health":"healthy","lifecycleState":{"locked":false}})");
}

// Sends the challenge once listened to and answers "authenticate" with the
// given server proof; every delivery is posted, as a socket's would be.
class ScriptedSocket final : public LoopbackSocket {
 public:
  ScriptedSocket(std::string serverNonce, std::string serverProof)
      : server_nonce_(std::move(serverNonce)), server_proof_(std::move(serverProof)) {}

  void listen(Handlers handlers) override {
    handlers_ = std::move(handlers);
    deliver(Json{{"type", "challenge"}, {"wireVersion", 1}, {"serverNonce", server_nonce_}});
  }
  void write(std::string bytes) override {
    written.push_back(Json::parse(bytes.substr(8)));
    deliver(Json{{"type", "authenticated"}, {"proof", server_proof_}, {"hello", hello()}});
  }
  void close() override {
    closed = true;
    handlers_ = {};
  }

  std::vector<Json> written;
  bool closed = false;

 private:
  void deliver(const Json& metadata) {
    const std::string bytes = encodeLoopbackFrame(metadata);
    Scheduler::current().post([this, bytes] {
      if (handlers_.onData) handlers_.onData(bytes);
    });
  }

  std::string server_nonce_;
  std::string server_proof_;
  Handlers handlers_;
};

Task<std::shared_ptr<LoopbackSocket>> handOver(std::shared_ptr<LoopbackSocket> socket) { co_return socket; }

class LoopbackHandshakeTest : public ::testing::Test {
 protected:
  LoopbackHandshakeTest() {
    std::ofstream(token) << kSecretHex << "\n";
    ::chmod(token.c_str(), 0600);
  }

  LinuxHostIntegrationHandshake handshakeWith(const std::shared_ptr<ScriptedSocket>& socket) {
    LinuxHostIntegrationLoopbackClient::Options options;
    options.tokenFile = token;
    options.secureRandom = std::make_shared<FixedRandom>();
    options.connectSocket = [socket](std::string, int, Duration) { return handOver(socket); };
    LinuxHostIntegrationLoopbackClient client(std::move(options));
    return runTask(client.connect());
  }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
};

TEST_F(LoopbackHandshakeTest, BothProofsAreTheFrozenVectorsForAPaddedAndAnUnpaddedNonce) {
  struct Case {
    std::string serverNonce;
    std::string clientProof;
    std::string serverProof;
  };
  const Case cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
       "77b4d1f7f8ffd8fe698392290acf13f849891412aa0c258ae03eb647f13fcaf9",
       "0896f68fc7fd64b05867103ac7c7fe70abca930fb6dd655095d6451401e52e0e"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
       "32589389ae353754f3fa8d4caf8684931afed38ca162ec63db064b860cf53a7e",
       "021028570ca7210b3fba5d5067038127684988eae87805f538c9e63d3beb119f"},
  };
  for (const Case& c : cases) {
    auto socket = std::make_shared<ScriptedSocket>(c.serverNonce, c.serverProof);
    const LinuxHostIntegrationHandshake handshake = handshakeWith(socket);
    EXPECT_EQ(handshake.failure, std::nullopt) << c.serverNonce;
    EXPECT_TRUE(handshake.isProtocolCompatible());
    EXPECT_EQ(handshake.hello->agentVersion, "2.1.0");
    EXPECT_EQ(handshake.lifecycleState, Json::parse(R"({"locked":false})"));
    ASSERT_EQ(socket->written.size(), 1u);
    EXPECT_EQ(socket->written[0].dump(), Json({{"type", "authenticate"},
                                               {"wireVersion", 1},
                                               {"clientNonce", kClientNonce},
                                               {"proof", c.clientProof}})
                                             .dump());
  }
}

TEST_F(LoopbackHandshakeTest, AServerProofOfTheOtherLabelOrNonceFails) {
  const std::string wrongProofs[] = {
      "77b4d1f7f8ffd8fe698392290acf13f849891412aa0c258ae03eb647f13fcaf9",  // the client's own
      "021028570ca7210b3fba5d5067038127684988eae87805f538c9e63d3beb119f",  // the unpadded nonce's
  };
  for (const std::string& proof : wrongProofs) {
    auto socket = std::make_shared<ScriptedSocket>("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", proof);
    EXPECT_EQ(handshakeWith(socket).failure, "helper authentication failed");
    EXPECT_TRUE(socket->closed);
  }
}

}  // namespace
}  // namespace qv::tracking
