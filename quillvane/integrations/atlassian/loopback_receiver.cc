#include "quillvane/integrations/atlassian/loopback_receiver.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/async/background.h"

namespace qv::jira {

namespace {

constexpr char kCompletionPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Quillvane</title></head><body>"
    "<h3>Authentication complete</h3><p>You can close this window and return to Quillvane.</p></body></html>";

void unsharedSocket(int socket) {
  // Lets a newer attempt bind the port while closed connections linger in
  // TIME_WAIT; unlike SO_REUSEPORT it never lets two listeners share it.
  int yes = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

}  // namespace

struct LoopbackReceiver::State {
  httplib::Server server;
  std::string path;
  std::string expectedState;
  std::thread thread;
  std::mutex mutex;
  Scheduler* loop = nullptr;
  OnCallback onCallback;
  std::atomic<bool> accepted{false};
  std::atomic<bool> listenEnded{false};
  bool closed = false;  // loop thread only
};

std::shared_ptr<LoopbackReceiver> LoopbackReceiver::bind(const std::string& address, int port, std::string path,
                                                         std::string expectedState) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->expectedState = std::move(expectedState);
  state->server.set_socket_options(unsharedSocket);
  // One request a connection and short reads, so closing never waits long
  // on a browser's idle connection.
  state->server.set_keep_alive_max_count(1);
  state->server.set_read_timeout(2, 0);
  state->server.set_write_timeout(2, 0);
  if (!state->server.bind_to_port(address, port)) return nullptr;
  return std::shared_ptr<LoopbackReceiver>(new LoopbackReceiver(std::move(state)));
}

LoopbackReceiver::LoopbackReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

LoopbackReceiver::~LoopbackReceiver() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.detach();
}

void LoopbackReceiver::serve(Scheduler& loop, OnCallback onCallback) {
  {
    std::lock_guard lock(state_->mutex);
    state_->loop = &loop;
    state_->onCallback = std::move(onCallback);
  }
  std::weak_ptr<State> weak = state_;
  state_->server.Get(".*", [weak](const httplib::Request& request, httplib::Response& response) {
    auto state = weak.lock();
    if (!state) return;
    if (request.path != state->path) {
      response.status = 404;
      response.set_content("Not found", "text/plain");
      return;
    }
    const std::string offered = request.has_param("state") ? request.get_param_value("state") : "";
    if (offered.empty() || offered != state->expectedState) {
      response.status = 400;
      response.set_content("Bad request", "text/plain");
      return;
    }
    response.status = 200;
    response.set_header("Connection", "close");
    response.set_content(kCompletionPage, "text/html; charset=utf-8");
    if (state->accepted.exchange(true)) return;
    CallbackParameters parameters;
    for (const auto& [name, value] : request.params) parameters.emplace(name, value);
    std::lock_guard lock(state->mutex);
    if (state->loop == nullptr) return;
    state->loop->post([weak, parameters = std::move(parameters)]() mutable {
      auto held = weak.lock();
      if (!held || held->closed || !held->onCallback) return;
      held->onCallback(std::move(parameters));
    });
  });
  state_->thread = std::thread([state = state_] {
    state->server.listen_after_bind();
    state->listenEnded = true;
  });
}

Task<void> LoopbackReceiver::close() {
  if (state_->closed) co_return;
  state_->closed = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->loop = nullptr;
  }
  std::shared_ptr<State> state = state_;
  auto stop = [state] {
    // stop() does nothing before the thread is listening.
    if (state->thread.joinable()) {
      while (!state->server.is_running() && !state->listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state->server.stop();
    if (state->thread.joinable()) state->thread.join();
  };
  co_await runInBackground(std::move(stop));
}

}  // namespace qv::jira
