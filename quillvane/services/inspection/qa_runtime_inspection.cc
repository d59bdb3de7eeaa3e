#include "quillvane/services/inspection/qa_runtime_inspection.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "quillvane/services/inspection/qa_inspection_protocol.h"
#include "quillvane/services/inspection/runtime_inspection_snapshot.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

void refuse(const char* message) { throw QaInspectionSocketError(message); }

// The path rules, in order; each refusal has its own message.
void checkSocketPath(const fs::path& path) {
  if (!path.is_absolute() || path.lexically_normal().native() != path.native() || !path.has_filename()) {
    refuse("QA inspection socket must be a normalized absolute Linux path.");
  }
  const fs::path parent = path.parent_path();
  struct stat parentStat {};
  if (::stat(parent.c_str(), &parentStat) != 0 || !S_ISDIR(parentStat.st_mode)) {
    refuse("QA inspection socket parent must be a real directory.");
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(parent, error);
  if (error || resolved.lexically_normal() != parent.lexically_normal()) {
    refuse("QA inspection socket path cannot traverse symlinks.");
  }
  // A directory of another user is not private to us, whatever its mode.
  if ((parentStat.st_mode & 077) != 0 || parentStat.st_uid != ::geteuid()) {
    refuse("QA inspection socket directory must be private (0700).");
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) refuse("Refusing to replace an existing QA inspection socket path.");
}

std::system_error systemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

int bindServerSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "bind");
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw systemError("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::system_error error = systemError("bind");
    ::close(fd);
    throw error;
  }
  return fd;
}

void removeSocketFile(const fs::path& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) ::unlink(path.c_str());
}

}  // namespace

// One client: reading its request line under the 3-second limit, then
// answering, then closed. Owned by the inspection's connection map; every
// callback finds it through a weak pointer, so none runs after removal.
class QaRuntimeInspection::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(QaRuntimeInspection& owner, int id, int fd) : owner_(&owner), id_(id), fd_(fd) {}
  ~Connection() { shut(); }

  void begin() {
    std::weak_ptr<Connection> weak = weak_from_this();
    timer_ = owner_->scheduler_.schedule(kRequestLineLimit, [weak] {
      if (auto self = weak.lock()) self->drop();
    });
    readSource_ = watch(G_IO_IN | G_IO_HUP | G_IO_ERR, &Connection::onReadable);
  }

  // Closes the socket without an answer; the connection leaves the map.
  void shut() {
    if (readSource_ != 0) g_source_remove(std::exchange(readSource_, 0));
    if (writeSource_ != 0) g_source_remove(std::exchange(writeSource_, 0));
    timer_.cancel();
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  struct CallbackTarget {
    std::weak_ptr<Connection> connection;
  };

  unsigned watch(unsigned condition, gboolean (*callback)(gint, GIOCondition, gpointer)) {
    auto* target = new CallbackTarget{weak_from_this()};
    return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd_, static_cast<GIOCondition>(condition), callback, target,
                              [](gpointer data) { delete static_cast<CallbackTarget*>(data); });
  }

  void drop() {
    QaRuntimeInspection* owner = owner_;
    auto keep = shared_from_this();
    shut();
    owner->remove(id_);
  }

  static gboolean onReadable(gint, GIOCondition, gpointer data) {
    auto self = static_cast<CallbackTarget*>(data)->connection.lock();
    if (!self) return G_SOURCE_REMOVE;
    return self->readAvailable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // False once the connection was dropped (its source is gone then).
  bool readAvailable() {
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (count <= 0) {
        readSource_ = 0;
        drop();
        return false;
      }
      if (requestComplete_) continue;
      if (buffer_.size() + static_cast<std::size_t>(count) > kMaxRequestBytes) {
        readSource_ = 0;
        drop();
        return false;
      }
      buffer_.append(chunk, static_cast<std::size_t>(count));
      const auto newline = buffer_.find('\n');
      if (newline == std::string::npos) continue;
      requestComplete_ = true;
      timer_.cancel();
      std::string line = buffer_.substr(0, newline);
      const std::size_t bytesAfter = buffer_.size() - newline - 1;
      buffer_.clear();
      detach(answer(weak_from_this(), owner_->reader_, std::move(line), bytesAfter));
    }
  }

  static Task<void> answer(std::weak_ptr<Connection> weak, SnapshotReader reader, std::string line,
                           std::size_t bytesAfter) {
    std::string reply;
    if (!isValidInspectionRequest(line, bytesAfter)) {
      reply = invalidRequestLine();
    } else {
      std::optional<nlohmann::ordered_json> snapshot;
      std::exception_ptr failure;
      bool transition = false;
      try {
        Task<nlohmann::ordered_json> read = reader();
        Task<nlohmann::ordered_json> limited = withTimeout(std::move(read), kSnapshotLimit);
        snapshot = co_await std::move(limited);
      } catch (const SessionTransitionObservationError&) {
        transition = true;
      } catch (...) {
        failure = std::current_exception();
      }
      if (snapshot) {
        try {
          reply = inspectionSuccessLine(*snapshot);
        } catch (const nlohmann::json::exception&) {
          // A snapshot that cannot be encoded gets no answer.
          reply.clear();
        }
      } else if (transition) {
        reply = sessionTransitionLine();
      } else {
        reply = observationFailedLine(inspectionFailureTypeName(failure));
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    self->send(std::move(reply));
  }

  void send(std::string reply) {
    pending_ = std::move(reply);
    written_ = 0;
    if (writeMore()) writeSource_ = watch(G_IO_OUT | G_IO_HUP | G_IO_ERR, &Connection::onWritable);
  }

  static gboolean onWritable(gint, GIOCondition, gpointer data) {
    auto self = static_cast<CallbackTarget*>(data)->connection.lock();
    if (!self) return G_SOURCE_REMOVE;
    if (self->writeMore()) return G_SOURCE_CONTINUE;
    return G_SOURCE_REMOVE;
  }

  // True while more remains to be written once the socket takes it; false
  // once the answer is out or cannot be, and the connection is dropped.
  bool writeMore() {
    while (written_ < pending_.size()) {
      const ssize_t count = ::send(fd_, pending_.data() + written_, pending_.size() - written_, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (count <= 0) break;
      written_ += static_cast<std::size_t>(count);
    }
    writeSource_ = 0;
    drop();
    return false;
  }

  QaRuntimeInspection* owner_;
  int id_;
  int fd_;
  std::string buffer_;
  bool requestComplete_ = false;
  TimerHandle timer_;
  unsigned readSource_ = 0;
  unsigned writeSource_ = 0;
  std::string pending_;
  std::size_t written_ = 0;
};

std::shared_ptr<QaRuntimeInspection> QaRuntimeInspection::startFromEnvironment(SnapshotReader reader) {
  const char* value = std::getenv(kEnvironmentVariable);
  if (value == nullptr || *value == '\0') return nullptr;
  return start(value, std::move(reader));
}

std::shared_ptr<QaRuntimeInspection> QaRuntimeInspection::start(const std::string& path, SnapshotReader reader) {
  const fs::path socketPath(path);
  checkSocketPath(socketPath);
  const int fd = bindServerSocket(socketPath);
  try {
    if (::chmod(socketPath.c_str(), 0600) != 0) refuse("Could not restrict QA inspection socket permissions.");
    if (::listen(fd, SOMAXCONN) != 0) throw systemError("listen");
    std::shared_ptr<QaRuntimeInspection> inspection(new QaRuntimeInspection(socketPath, fd, std::move(reader)));
    inspection->listen();
    return inspection;
  } catch (...) {
    ::close(fd);
    removeSocketFile(socketPath);
    throw;
  }
}

QaRuntimeInspection::QaRuntimeInspection(fs::path path, int serverFd, SnapshotReader reader)
    : path_(std::move(path)), serverFd_(serverFd), reader_(std::move(reader)), scheduler_(Scheduler::current()) {}

QaRuntimeInspection::~QaRuntimeInspection() { close(); }

void QaRuntimeInspection::listen() {
  if (acceptSource_ != 0 || serverFd_ < 0) return;
  acceptSource_ = g_unix_fd_add(
      serverFd_, G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<QaRuntimeInspection*>(self)->acceptPending();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void QaRuntimeInspection::pauseAccepting() {
  if (acceptSource_ != 0) g_source_remove(std::exchange(acceptSource_, 0));
}

void QaRuntimeInspection::acceptPending() {
  for (;;) {
    // Past the cap, waiting clients stay in the backlog until one leaves.
    if (connections_.size() >= kMaxConnections) {
      pauseAccepting();
      return;
    }
    const int client = ::accept4(serverFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: the listening socket stays readable,
      // so watching it now would spin; look again a little later.
      pauseAccepting();
      backoff_ = scheduler_.schedule(kAcceptBackoff, [this] {
        backoff_.detach();
        listen();
      });
      return;
    }
    const int id = nextConnectionId_++;
    auto connection = std::make_shared<Connection>(*this, id, client);
    connections_.emplace(id, connection);
    connection->begin();
  }
}

void QaRuntimeInspection::remove(int connectionId) {
  connections_.erase(connectionId);
  if (connections_.size() < kMaxConnections && !backoff_.isActive()) listen();
}

void QaRuntimeInspection::close() {
  backoff_.cancel();
  pauseAccepting();
  std::map<int, std::shared_ptr<Connection>> open = std::move(connections_);
  connections_.clear();
  for (auto& [id, connection] : open) connection->shut();
  open.clear();
  if (acceptSource_ != 0) g_source_remove(std::exchange(acceptSource_, 0));
  if (serverFd_ >= 0) {
    ::close(std::exchange(serverFd_, -1));
    removeSocketFile(path_);
  }
}

}  // namespace qv
