// The application's end of one plugin channel, for the typed clients: calls
// become tasks that give the plugin's value or throw PlatformException, and
// events the plugin sends are routed to one handler per event name. Only one
// object per channel and messenger may receive events (the later one wins).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_exception.h"

namespace qv::platform {

class PlatformChannel {
 public:
  using EventHandler = std::function<void(const engine::Value& arguments)>;

  PlatformChannel(engine::Messenger& messenger, std::string name);
  PlatformChannel(const PlatformChannel&) = delete;
  PlatformChannel& operator=(const PlatformChannel&) = delete;

  const std::string& name() const { return channel_.name(); }

  // Sends the call when the task is first awaited.
  Task<engine::Value> invoke(std::string method, engine::Value arguments = nullptr);

  // Starts receiving events; events without a handler are answered with
  // "NotImplemented".
  void onEvent(const std::string& method, EventHandler handler);

 private:
  Task<engine::Value> send(std::string method, engine::Value arguments);
  void dispatch(const engine::MethodCall& call, engine::MethodResponder responder);

  engine::MethodChannel channel_;
  std::map<std::string, EventHandler> handlers_;
  bool receiving_ = false;
};

PlatformException invalidResult(const std::string& method, const std::string& reason);

// Runs `read` over a plugin's result; a result of the wrong shape becomes a
// PlatformException with the code "InvalidResult".
template <class Read>
auto readResult(const std::string& method, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const nlohmann::json::exception& error) {
    throw invalidResult(method, error.what());
  }
}

}  // namespace qv::platform
