#include "testing/fakes/host_integration/fake_host_integration_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/frames/test_frames.h"
#include "tracking_linux_host_integration/loopback_protocol.h"

namespace qv::testing {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  return bytes;
}

// base64url with its "=" padding kept.
std::string base64Url(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string readOrCreateToken(const std::filesystem::path& file) {
  if (!std::filesystem::exists(std::filesystem::symlink_status(file))) {
    const std::string random = randomBytes(32);
    const std::string digits = hex(reinterpret_cast<const unsigned char*>(random.data()), random.size());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the token file " + file.string());
    const std::string text = digits + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the token file " + file.string());
    return digits;
  }
  std::ifstream in(file);
  std::string digits;
  in >> digits;
  if (digits.size() != 64) throw std::runtime_error("the token file holds no 64 hex digits");
  for (char& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits;
}

std::string secretOf(const std::string& digits) {
  std::string secret;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    secret.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return secret;
}

std::uint32_t readUint32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string textOr(const FakeJson& object, const char* key, std::string fallback = {}) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

}  // namespace

struct FakeHostIntegrationService::Connection {
  int fd = -1;
  std::string input;
  std::string serverNonce;
  std::vector<FakeHostIntegrationReply> held;
};

FakeHostIntegrationService::FakeHostIntegrationService(std::filesystem::path tokenFile,
                                                       FakeHostIntegrationScript script, int port)
    : script_(std::move(script)), token_hex_(readOrCreateToken(tokenFile)), secret_(secretOf(token_hex_)) {
  holding_replies_ = script_.holdReplies;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  wake_read_ = pipeFds[0];
  wake_write_ = pipeFds[1];
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    const std::string reason = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    throw std::runtime_error("the fake host integration cannot listen: " + reason);
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

FakeHostIntegrationService::~FakeHostIntegrationService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // Unblocks a send to a client that stopped reading.
  if (const int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  if (connection_) ::close(connection_->fd);
  for (const std::unique_ptr<Connection>& earlier : earlier_) {
    if (earlier->fd >= 0) ::close(earlier->fd);
  }
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

FakeJson FakeHostIntegrationService::defaultHello() {
  return FakeJson{
      {"protocolVersion", 4},
      {"agentId", "fake-host-integration"},
      {"agentVersion", "1.0.0"},
      {"platformFamily", "wayland"},
      {"desktopFamily", "gnome"},
      {"sessionType", "wayland"},
      {"installPath", "/usr/libexec/fake-host-integration"},
      {"bootSessionId", "boot-fake-0001"},
      {"capabilities",
       {{"supportsFocusTracking", true},
        {"supportsWindowTitleTracking", true},
        {"supportsIdleTracking", true},
        {"supportsLockTracking", true},
        {"supportsWorkspaceTracking", false},
        {"supportsFullscreenTracking", false},
        {"supportsUrlTracking", false},
        {"supportsRedactionAtSource", false},
        {"requiresUserPermission", false},
        {"requiresExternalHelper", true},
        {"supportsActiveWindowScreenshot", true},
        {"screenshotAvailability", "available"},
        {"lifecycleSources", {{"idle", true}, {"lock", true}, {"suspendResume", false}}}}},
      {"health", "healthy"},
  };
}

std::string FakeHostIntegrationService::header(std::uint32_t jsonBytes, std::uint32_t payloadBytes) {
  std::string bytes;
  for (std::uint32_t value : {jsonBytes, payloadBytes}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift & 0xFF));
  }
  return bytes;
}

std::string FakeHostIntegrationService::frame(const FakeJson& metadata, const std::string& payload) {
  const std::string json = metadata.dump();
  return header(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(payload.size())) + json +
         payload;
}

std::string FakeHostIntegrationService::event(const FakeJson& sequence, const FakeJson& payload) {
  return frame(FakeJson{{"type", "event"}, {"sequence", sequence}, {"payload", payload}});
}

std::string FakeHostIntegrationService::jpegBytes() {
  static const std::string frame = test::realJpeg(640, 480);
  return frame;
}

std::vector<FakeJson> FakeHostIntegrationService::requestLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeHostIntegrationService::requestCount(std::string_view type) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const FakeJson& request : log_) count += textOr(request, "type") == type ? 1 : 0;
  return count;
}

std::optional<bool> FakeHostIntegrationService::clientProofValid() const {
  std::lock_guard lock(mutex_);
  return client_proof_valid_;
}

std::size_t FakeHostIntegrationService::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool FakeHostIntegrationService::connectionEnded() const {
  std::lock_guard lock(mutex_);
  return connection_ended_;
}

void FakeHostIntegrationService::send(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([this, bytes = std::move(bytes)] {
      if (connection_) write(*connection_, bytes);
    });
  }
  wake();
}

void FakeHostIntegrationService::releaseHeldReplies() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([this] {
      if (!connection_) return;
      std::vector<FakeHostIntegrationReply> held = std::exchange(connection_->held, {});
      for (const FakeHostIntegrationReply& reply : held) {
        if (connection_) write(*connection_, frame(reply.metadata, reply.payload));
      }
    });
  }
  wake();
}

void FakeHostIntegrationService::closeConnection() {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back([this] {
      if (connection_) drop(*connection_);
    });
  }
  wake();
}

void FakeHostIntegrationService::wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_write_, &byte, 1);
}

void FakeHostIntegrationService::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::vector<pollfd> watched{{wake_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (connection_) watched.push_back({connection_->fd, POLLIN, 0});
    const std::size_t firstEarlier = watched.size();
    for (const std::unique_ptr<Connection>& earlier : earlier_) watched.push_back({earlier->fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
    // Read before accepting: a new connection may change which is current.
    for (std::size_t i = firstEarlier; i < watched.size(); ++i) {
      if (watched[i].revents != 0) readFrom(*earlier_[i - firstEarlier]);
    }
    std::erase_if(earlier_, [](const std::unique_ptr<Connection>& earlier) { return earlier->fd < 0; });
    if (watched[0].revents != 0) {
      char drain[64];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
      runCommands();
    }
    if (firstEarlier > 2 && connection_ && watched[2].revents != 0) readFrom(*connection_);
    if (watched[1].revents != 0) accept();
  }
}

void FakeHostIntegrationService::runCommands() {
  while (true) {
    std::function<void()> command;
    {
      std::lock_guard lock(mutex_);
      if (commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    command();
  }
}

void FakeHostIntegrationService::accept() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (connection_ && script_.keepEarlierConnections) {
    earlier_.push_back(std::move(connection_));
  } else if (connection_) {
    drop(*connection_);
  }
  connection_ = std::make_unique<Connection>();
  connection_->fd = fd;
  {
    std::lock_guard lock(mutex_);
    ++accepted_;
    connection_ended_ = false;
  }
  current_fd_ = fd;
  // A write that fails drops the connection: each step checks it is still there.
  for (const std::string& bytes : script_.framesBeforeChallenge) {
    if (connection_) write(*connection_, bytes);
  }
  if (!connection_) return;
  connection_->serverNonce = script_.serverNonce.value_or(base64Url(randomBytes(32)));
  const std::string challenge = frame(
      FakeJson{{"type", "challenge"}, {"wireVersion", script_.wireVersion}, {"serverNonce", connection_->serverNonce}});
  if (script_.sendChallenge && connection_) write(*connection_, challenge);
  if (script_.secondChallenge && connection_) write(*connection_, challenge);
}

void FakeHostIntegrationService::readFrom(Connection& connection) {
  char chunk[65536];
  const ssize_t count = ::recv(connection.fd, chunk, sizeof chunk, 0);
  if (count <= 0) {
    drop(connection);
    return;
  }
  connection.input.append(chunk, static_cast<std::size_t>(count));
  while (served(connection) && connection.input.size() >= 8) {
    const std::size_t jsonBytes = readUint32(connection.input, 0);
    const std::size_t payloadBytes = readUint32(connection.input, 4);
    if (connection.input.size() < 8 + jsonBytes + payloadBytes) return;
    FakeJson request = FakeJson::parse(connection.input.substr(8, jsonBytes), nullptr, false);
    connection.input.erase(0, 8 + jsonBytes + payloadBytes);
    {
      std::lock_guard lock(mutex_);
      log_.push_back(request);
    }
    handle(connection, request);
  }
}

void FakeHostIntegrationService::handle(Connection& connection, const FakeJson& request) {
  if (textOr(request, "type") == "authenticate") return authenticate(connection, request);
  std::optional<FakeHostIntegrationReply> reply = script_.answer ? script_.answer(request) : std::nullopt;
  if (!reply) reply = defaultAnswer(request);
  if (holding_replies_) {
    connection.held.push_back(std::move(*reply));
    return;
  }
  write(connection, frame(reply->metadata, reply->payload));
}

void FakeHostIntegrationService::authenticate(Connection& connection, const FakeJson& request) {
  const std::string clientNonce = textOr(request, "clientNonce");
  const bool valid = textOr(request, "proof") ==
                     proof(tracking::kLoopbackClientProofLabel, connection.serverNonce, clientNonce);
  {
    std::lock_guard lock(mutex_);
    client_proof_valid_ = valid;
  }
  if (!valid && script_.checkClientProof) return drop(connection);
  std::string serverProof = proof(tracking::kLoopbackServerProofLabel, connection.serverNonce, clientNonce);
  switch (script_.serverProof) {
    case FakeServerProof::correct:
      break;
    case FakeServerProof::upperCase:
      for (char& c : serverProof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    case FakeServerProof::oneShort:
      serverProof.pop_back();
      break;
    case FakeServerProof::wrong:
      serverProof[0] = serverProof[0] == '0' ? '1' : '0';
      break;
  }
  write(connection, frame(FakeJson{{"type", "authenticated"},
                                   {"proof", serverProof},
                                   {"hello", script_.hello.value_or(defaultHello())}}));
  for (const std::string& bytes : script_.framesAfterAuthenticated) {
    if (served(connection)) write(connection, bytes);
  }
  if (script_.closeAfterAuthenticatedFrames && served(connection)) drop(connection);
}

FakeHostIntegrationReply FakeHostIntegrationService::defaultAnswer(const FakeJson& request) const {
  const std::string type = textOr(request, "type");
  const std::string requestId = textOr(request, "requestId");
  if (type == "health") {
    return {FakeJson{{"type", "controlAck"},
                     {"requestId", requestId},
                     {"result",
                      {{"requestId", requestId},
                       {"command", "healthProbe"},
                       {"accepted", true},
                       {"health", script_.health}}}}};
  }
  if (type == "capture") {
    return {FakeJson{{"type", "screenshot"},
                     {"requestId", requestId},
                     {"result",
                      {{"reqId", requestId},
                       {"status", "captured"},
                       {"capturedAt", "2026-03-01T09:00:00.000+01:00"},
                       {"windowUuid", textOr(request, "windowUuid")},
                       {"width", 640},
                       {"height", 480},
                       {"encoding", "jpeg"}}}},
            jpegBytes()};
  }
  if (type == "acknowledgeEvent") {
    return {FakeJson{{"type", "eventAck"}, {"requestId", requestId}, {"accepted", true}}};
  }
  if (type == "accessibility") {
    const std::string operation = textOr(request, "operation");
    return {FakeJson{{"type", "accessibility"},
                     {"requestId", requestId},
                     {"busAvailable", true},
                     {"known", true},
                     {"enabled", operation == "enable"},
                     {"readerAvailable", false},
                     {"settingChanged", operation != "read"},
                     {"accessibilityControllable", true}}};
  }
  return {FakeJson{{"type", "error"}, {"requestId", requestId}, {"error", "unsupported request " + type}}};
}

void FakeHostIntegrationService::write(Connection& connection, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(connection.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return drop(connection);
    sent += static_cast<std::size_t>(count);
  }
}

bool FakeHostIntegrationService::served(const Connection& connection) const {
  if (&connection == connection_.get()) return true;
  for (const std::unique_ptr<Connection>& earlier : earlier_) {
    if (earlier.get() == &connection) return earlier->fd >= 0;
  }
  return false;
}

void FakeHostIntegrationService::drop(Connection& connection) {
  if (&connection != connection_.get()) {
    // A kept earlier one: closed now, removed once its turn is over.
    if (served(connection)) {
      ::close(connection.fd);
      connection.fd = -1;
    }
    return;
  }
  current_fd_ = -1;
  ::close(connection.fd);
  connection_.reset();
  std::lock_guard lock(mutex_);
  connection_ended_ = true;
}

std::string FakeHostIntegrationService::proof(std::string_view label, const std::string& serverNonce,
                                              const std::string& clientNonce) const {
  std::string message(label);
  message.push_back('\0');
  message += serverNonce;
  message.push_back('\0');
  message += clientNonce;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  return hex(mac.data(), length);
}

}  // namespace qv::testing
