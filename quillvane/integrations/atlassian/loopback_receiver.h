// One HTTP receiver of a browser sign-in: an address of the loopback
// interface and a port, served on a thread of its own. A GET of the
// receiver's path carrying the expected "state" is answered with the
// completion page and handed to the loop once; the same path with a missing
// or wrong "state" gets 400 and is ignored, so a stray or forged redirect
// cannot end the attempt; any other path gets 404 "Not found". The socket is
// neither shared (no SO_REUSEPORT) nor IPv6-only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/scheduler.h"
#include "base/async/task.h"

namespace qv::jira {

// The query parameters of the accepted redirect.
using CallbackParameters = std::map<std::string, std::string>;

class LoopbackReceiver {
 public:
  // Called on the loop with the accepted redirect's parameters.
  using OnCallback = std::function<void(CallbackParameters)>;

  // Binds `address` ("127.0.0.1" or "::1") and `port`; none when that fails.
  static std::shared_ptr<LoopbackReceiver> bind(const std::string& address, int port, std::string path,
                                                std::string expectedState);

  ~LoopbackReceiver();

  // Starts serving; `onCallback` runs at most once, on `loop`.
  void serve(Scheduler& loop, OnCallback onCallback);
  // Stops serving and closes the socket and its connections; idempotent. The
  // serving thread is joined off the loop.
  Task<void> close();

 private:
  struct State;
  explicit LoopbackReceiver(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace qv::jira
