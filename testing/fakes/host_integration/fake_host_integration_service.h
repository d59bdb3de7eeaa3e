// A stand-in for the host-integration service, which this machine lacks: a
// TCP server on 127.0.0.1 that speaks the loopback protocol from the
// service's side on a thread of its own (so a test's loop can block on
// nothing it serves). It checks the client's proof, proves itself, answers
// requests and can break the protocol in the ways a test asks for. Its
// token file is written 0600 when missing.
//
// Every public member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

using FakeJson = nlohmann::ordered_json;

struct FakeHostIntegrationReply {
  FakeJson metadata;
  std::string payload{};
};

enum class FakeServerProof { correct, upperCase, oneShort, wrong };

struct FakeHostIntegrationScript {
  // Raw bytes sent on accepting, before the challenge (say, an early event).
  std::vector<std::string> framesBeforeChallenge{};
  bool sendChallenge = true;
  // As sent; default: 32 random bytes, base64url with "=" padding.
  std::optional<std::string> serverNonce{};
  FakeJson wireVersion = 1;
  // Sent right behind the first challenge.
  bool secondChallenge = false;
  // A client with a wrong proof is disconnected, unanswered.
  bool checkClientProof = true;
  FakeServerProof serverProof = FakeServerProof::correct;
  // The hello sent with "authenticated"; default: defaultHello().
  std::optional<FakeJson> hello{};
  // Raw bytes sent right behind "authenticated" (events, a late challenge).
  std::vector<std::string> framesAfterAuthenticated{};
  bool closeAfterAuthenticatedFrames = false;
  // Requests are logged but answered only at releaseHeldReplies() (also
  // setHoldingReplies()).
  bool holdReplies = false;
  // A new connection replaces the current one unless this is set; then the
  // earlier ones are still served beside it, as the real service serves a
  // capture client and short-lived status reads side by side. send(),
  // closeConnection() and releaseHeldReplies() act on the newest.
  bool keepEarlierConnections = false;
  // The "health" member of the default health answer.
  std::string health = "healthy";
  // An answer of its own for a request, else the default one. Runs on the
  // fake's thread.
  std::function<std::optional<FakeHostIntegrationReply>(const FakeJson& request)> answer{};
};

class FakeHostIntegrationService {
 public:
  // Port 0 takes a free one. Throws std::runtime_error when it cannot listen
  // or the token file cannot be read or written.
  FakeHostIntegrationService(std::filesystem::path tokenFile, FakeHostIntegrationScript script = {}, int port = 0);
  ~FakeHostIntegrationService();
  FakeHostIntegrationService(const FakeHostIntegrationService&) = delete;
  FakeHostIntegrationService& operator=(const FakeHostIntegrationService&) = delete;

  int port() const { return port_; }
  // The secret as its 64 lower-case hex digits.
  const std::string& tokenHex() const { return token_hex_; }

  // A hello a client of protocol 4 accepts: GNOME on Wayland, healthy.
  static FakeJson defaultHello();
  // A frame as the service sends it.
  static std::string frame(const FakeJson& metadata, const std::string& payload = {});
  // A header alone, with any lengths.
  static std::string header(std::uint32_t jsonBytes, std::uint32_t payloadBytes);
  static std::string event(const FakeJson& sequence, const FakeJson& payload);
  // A real 640 x 480 JPEG: what the default capture answer carries.
  static std::string jpegBytes();

  // Every frame the clients sent, "authenticate" included, in order.
  std::vector<FakeJson> requestLog() const;
  std::size_t requestCount(std::string_view type) const;
  // Whether the last client's proof was right (none before the first).
  std::optional<bool> clientProofValid() const;
  std::size_t connectionsAccepted() const;
  // The client closed the connection, or the fake did.
  bool connectionEnded() const;

  // Sends raw bytes on the current connection.
  void send(std::string bytes);
  // Holds answers from now on, or answers again (held ones wait for release).
  void setHoldingReplies(bool holding) { holding_replies_ = holding; }
  void releaseHeldReplies();
  void closeConnection();

 private:
  struct Connection;

  void run();
  void accept();
  void readFrom(Connection& connection);
  void handle(Connection& connection, const FakeJson& request);
  void authenticate(Connection& connection, const FakeJson& request);
  FakeHostIntegrationReply defaultAnswer(const FakeJson& request) const;
  void write(Connection& connection, const std::string& bytes);
  void drop(Connection& connection);
  // The connection is the current one or a kept earlier one, still open.
  bool served(const Connection& connection) const;
  void runCommands();
  void wake();
  std::string proof(std::string_view label, const std::string& serverNonce, const std::string& clientNonce) const;

  FakeHostIntegrationScript script_;
  std::string token_hex_;
  std::string secret_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<FakeJson> log_;
  std::optional<bool> client_proof_valid_;
  std::size_t accepted_ = 0;
  bool connection_ended_ = false;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;

  // Owned by the fake's thread.
  std::unique_ptr<Connection> connection_;
  // Kept earlier connections; a dropped one is removed after its turn.
  std::vector<std::unique_ptr<Connection>> earlier_;
  std::atomic<int> current_fd_{-1};
  std::atomic<bool> holding_replies_{false};
  std::thread thread_;
};

}  // namespace qv::testing
