// The messenger of one engine view. Calls and outcomes cross the JSON codec and
// are delivered in the order sent, on the main context the messenger was made
// on, never inside the call that sent or answered them. Every call completes
// exactly once. At shutdown (the view closing, or the messenger's end) every
// call whose caller has not yet heard its outcome (unanswered, or answered
// with the answer still queued) completes at once with the error
// "Cancelled", since the loop that would deliver it may not run again;
// answers given after that are ignored, calls sent after it are dropped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

  // Cancels every call whose caller still waits, as above.
  // The destructor does it too; the view does it before its plugins go, so
  // that the calls they still hold are cancelled rather than left unanswered.
  void shutDown();

 private:
  class Completion;
  struct Recipient;
  using HandlerKey = std::pair<std::string, ChannelSide>;

  void deliver(const std::string& channel, ChannelSide to, const std::string& bytes,
               const std::shared_ptr<Completion>& completion);

  std::map<HandlerKey, std::shared_ptr<const MethodChannel::Handler>> handlers_;
  std::shared_ptr<MainLoopQueue> queue_;
  std::vector<std::weak_ptr<Recipient>> pending_;
  bool shutDown_ = false;
};

}  // namespace qv::engine
