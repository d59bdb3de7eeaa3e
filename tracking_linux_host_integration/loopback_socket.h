// The byte stream under the loopback client: a TCP connection to an IPv4
// literal on the GLib main loop. Behind an interface so tests can hand the
// client a socket of their own; the default is connectLoopbackTcpSocket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "base/time/instant.h"

namespace qv::tracking {

class LoopbackSocket {
 public:
  // Run on the loop, one at a time, until close(). onError and onClosed end
  // the stream: nothing is delivered after either.
  struct Handlers {
    std::function<void(std::string_view chunk)> onData;
    std::function<void(std::string error)> onError;
    std::function<void()> onClosed;
  };

  virtual ~LoopbackSocket() = default;

  // Starts reading into `handlers`; called once.
  virtual void listen(Handlers handlers) = 0;
  // Queues `bytes` behind earlier writes; a failed write reaches onError.
  // StateError "loopback socket is not connected" once closed.
  virtual void write(std::string bytes) = 0;
  // Stops reading, drops unwritten bytes and closes; idempotent. No handler
  // runs afterwards.
  virtual void close() = 0;
};

using LoopbackSocketConnector =
    std::function<Task<std::shared_ptr<LoopbackSocket>>(std::string host, int port, Duration timeout)>;

// Connects to `host`, which must be a numeric IPv4 address (no name is ever
// resolved), within `timeout`. Throws std::runtime_error with the system's
// reason, or "loopback connect timed out" after the time-out.
Task<std::shared_ptr<LoopbackSocket>> connectLoopbackTcpSocket(std::string host, int port, Duration timeout);

}  // namespace qv::tracking
