#include "testing/fakes/hostile_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qv::test {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 16 * 1024 * 1024;
constexpr int kPollMs = 50;

// The compressed form of `bytes` zero bytes, made once per size and process.
const std::string& gzipOfZeros(std::uint64_t bytes) {
  static std::mutex mutex;
  static std::map<std::uint64_t, std::unique_ptr<std::string>> made;
  std::lock_guard lock(mutex);
  auto& slot = made[bytes];
  if (slot) return *slot;
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib could not start a gzip stream.");
  }
  auto out = std::make_unique<std::string>();
  std::vector<unsigned char> zeros(kPiece, 0);
  std::vector<unsigned char> buffer(kPiece);
  std::uint64_t left = bytes;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    left -= take;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(take);
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out->append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  slot = std::move(out);
  return *slot;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

HostileHttpServer::HostileHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("The hostile server could not open a socket.");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("The hostile server could not listen on 127.0.0.1.");
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

HostileHttpServer::~HostileHttpServer() { stop(); }

std::string HostileHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HostileHttpServer::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

HostileHttpServer::Answer HostileHttpServer::json(int status, const std::string& text) {
  Answer answer;
  answer.status = status;
  answer.text = text;
  return answer;
}

void HostileHttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<HostileHttpServer::Request> HostileHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t HostileHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

void HostileHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  changed_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    for (int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void HostileHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    open_sockets_.push_back(connection);
    connections_.emplace_back([this, connection] {
      serve(connection);
      {
        std::lock_guard done(mutex_);
        std::erase(open_sockets_, connection);
      }
      ::close(connection);
    });
  }
}

bool HostileHttpServer::waitUntilReleased() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return released_ || stopping_; });
  return !stopping_;
}

bool HostileHttpServer::sendAll(int connection, const char* data, std::size_t size, bool countsAsBody) {
  while (size > 0) {
    if (stopping_) return false;
    pollfd waiting{connection, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, kPollMs);
    if (ready < 0 || (ready > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0)) return false;
    if (ready == 0) continue;
    const ssize_t sent = ::send(connection, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    if (countsAsBody) body_bytes_sent_ += static_cast<std::uint64_t>(sent);
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void HostileHttpServer::serve(int connection) {
  std::string received;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos && received.size() < kMaxRequestHead && !stopping_) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    head_end = received.find("\r\n\r\n");
  }
  if (head_end == std::string::npos) return;

  Request request;
  std::istringstream head(received.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream requestLine(line);
  std::string target;
  requestLine >> request.method >> target;
  request.path = target.substr(0, target.find('?'));
  std::size_t content_length = 0;
  while (std::getline(head, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    if (lower(name) == "content-length") content_length = std::min<std::size_t>(std::stoull(value), kMaxRequestBody);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  request.body = received.substr(head_end + 4);
  while (request.body.size() < content_length && !stopping_) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }

  std::optional<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    if (auto found = answers_.find(request.path); found != answers_.end()) answer = found->second;
  }
  if (!answer) answer = json(404, R"({"detail":"Not found"})");
  if (answer->held && !waitUntilReleased()) return;
  sendBody(connection, *answer);
  ::shutdown(connection, SHUT_WR);
}

void HostileHttpServer::sendBody(int connection, const Answer& answer) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n" +
                     "Content-Type: " + answer.contentType + "\r\nConnection: close\r\n";
  const std::string zeros(kPiece, '\0');
  switch (answer.body) {
    case Body::plain:
      head += "Content-Length: " + std::to_string(answer.text.size()) + "\r\n\r\n";
      if (sendAll(connection, head.data(), head.size(), false)) {
        sendAll(connection, answer.text.data(), answer.text.size(), true);
      }
      return;
    case Body::gzipBomb: {
      const std::string& bomb = gzipOfZeros(answer.bytes);
      head += "Content-Encoding: gzip\r\n\r\n";
      if (sendAll(connection, head.data(), head.size(), false)) sendAll(connection, bomb.data(), bomb.size(), true);
      return;
    }
    case Body::hugeContentLength: {
      head += "Content-Length: " + std::to_string(answer.bytes) + "\r\n\r\n";
      if (!sendAll(connection, head.data(), head.size(), false)) return;
      for (std::uint64_t left = answer.bytes; left > 0;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        if (!sendAll(connection, zeros.data(), take, true)) return;
        left -= take;
      }
      return;
    }
    case Body::endlessChunked: {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      if (!sendAll(connection, head.data(), head.size(), false)) return;
      std::ostringstream size;
      size << std::hex << kPiece << "\r\n";
      const std::string chunk = size.str() + zeros + "\r\n";
      while (sendAll(connection, chunk.data(), chunk.size(), true)) {
      }
      return;
    }
    case Body::slowDrip: {
      head += "Content-Length: " + std::to_string(answer.bytes) + "\r\n\r\n";
      if (!sendAll(connection, head.data(), head.size(), false)) return;
      for (std::uint64_t left = answer.bytes; left > 0 && !stopping_; --left) {
        if (!sendAll(connection, " ", 1, true)) return;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, answer.dripInterval, [this] { return stopping_.load(); });
      }
      return;
    }
  }
}

std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  throw std::runtime_error("/proc/self/status has no VmHWM line.");
}

std::uint64_t peakGrowthSince(std::uint64_t before) {
  const std::uint64_t peak = peakResidentBytes();
  return peak > before ? peak - before : 0;
}

void resetPeakResidentBytes() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) throw std::runtime_error("The peak resident memory could not be reset.");
}

}  // namespace qv::test
