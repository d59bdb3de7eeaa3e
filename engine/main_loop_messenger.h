// The messenger of one engine view. Calls and outcomes cross the JSON codec and
// are delivered in the order sent, on the main context the messenger was made
// on, never inside the call that sent or answered them. Every call completes
// exactly once while the messenger lives; what is still pending when it is
// destroyed is dropped, and answers given after that are ignored.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/channel.h"
#include "engine/main_loop_queue.h"

namespace qv::engine {

class MainLoopMessenger final : public Messenger {
 public:
  MainLoopMessenger();
  ~MainLoopMessenger() override;
  MainLoopMessenger(const MainLoopMessenger&) = delete;
  MainLoopMessenger& operator=(const MainLoopMessenger&) = delete;

  void setHandler(const std::string& channel, ChannelSide side, MethodChannel::Handler handler) override;
  void removeHandler(const std::string& channel, ChannelSide side) override;
  void send(const std::string& channel, ChannelSide from, MethodCall call,
            MethodChannel::ResultCallback onResult) override;

 private:
  class Completion;
  using HandlerKey = std::pair<std::string, ChannelSide>;

  void deliver(const std::string& channel, ChannelSide to, const std::string& bytes,
               const std::shared_ptr<Completion>& completion);

  std::map<HandlerKey, std::shared_ptr<const MethodChannel::Handler>> handlers_;
  std::shared_ptr<MainLoopQueue> queue_;
};

}  // namespace qv::engine
