// The local inspection socket: a Unix-domain stream socket, named by
// QUILLVANE_QA_INSPECTION_SOCKET, where a test harness on this machine asks
// for the runtime snapshot. One request line per connection, one answer line,
// then the connection closes. The socket lives in a private directory, is
// created fresh (never replacing a file) with mode 0600, and is removed by
// close(). Connections are served on the loop; nothing a client sends can end
// the server. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/scheduler.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/time/instant.h"

namespace qv {

// A refused socket path, or a socket that could not be set up.
class QaInspectionSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QaRuntimeInspection {
 public:
  using SnapshotReader = std::function<Task<nlohmann::ordered_json>()>;

  static constexpr const char* kEnvironmentVariable = "QUILLVANE_QA_INSPECTION_SOCKET";
  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr Duration kRequestLineLimit = std::chrono::seconds(3);
  static constexpr Duration kSnapshotLimit = std::chrono::seconds(5);
  // Connections served at once; more wait in the listen backlog.
  static constexpr std::size_t kMaxConnections = 8;
  // How long accepting pauses after accept fails (no descriptors left).
  static constexpr Duration kAcceptBackoff = std::chrono::milliseconds(100);

  // None when the variable is unset or empty; otherwise start(value, reader).
  static std::shared_ptr<QaRuntimeInspection> startFromEnvironment(SnapshotReader reader);
  // Checks the path and its directory, binds and starts accepting; throws
  // QaInspectionSocketError (a check or the mode) or std::system_error (the bind).
  static std::shared_ptr<QaRuntimeInspection> start(const std::string& path, SnapshotReader reader);

  ~QaRuntimeInspection();
  QaRuntimeInspection(const QaRuntimeInspection&) = delete;
  QaRuntimeInspection& operator=(const QaRuntimeInspection&) = delete;

  // Shuts every connection, closes the server socket and deletes the socket
  // file. Idempotent.
  void close();

  const std::filesystem::path& path() const { return path_; }
  std::size_t openConnectionCount() const { return connections_.size(); }

 private:
  class Connection;
  friend class Connection;

  QaRuntimeInspection(std::filesystem::path path, int serverFd, SnapshotReader reader);

  void listen();
  void pauseAccepting();
  void acceptPending();
  void remove(int connectionId);

  std::filesystem::path path_;
  int serverFd_ = -1;
  unsigned acceptSource_ = 0;
  TimerHandle backoff_;
  SnapshotReader reader_;
  // Timers of the connections; the one current at start.
  Scheduler& scheduler_;
  int nextConnectionId_ = 0;
  std::map<int, std::shared_ptr<Connection>> connections_;
};

}  // namespace qv
