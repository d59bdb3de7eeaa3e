#include "base/http/curl_worker.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "base/async/task.h"
#include "base/http/curl_library.h"
#include "base/http/http_errors.h"

namespace qv::detail {
namespace {

constexpr int kIdleWaitMs = std::numeric_limits<int>::max();
constexpr int kBusyWaitMs = 1000;

// The workers alive, for the exit handler. Never destroyed: the handler runs
// during the exit, after static objects registered later have gone.
struct LiveWorkers {
  std::mutex mutex;
  std::vector<CurlWorker*> workers;
  bool exiting = false;
};

LiveWorkers& liveWorkers() {
  static auto* live = new LiveWorkers;
  return *live;
}

// Registered by the first worker, so it runs before the handlers and static
// destructors registered earlier and before any library's own clean-up.
void stopWorkersAtExit() {
  LiveWorkers& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  live.exiting = true;
  for (CurlWorker* worker : live.workers) worker->stopForExit();
}

// Whether the process has begun to exit; registers the worker otherwise.
bool registerWorker(CurlWorker* worker) {
  static const bool registered = [] {
    std::atexit(stopWorkersAtExit);
    return true;
  }();
  (void)registered;
  LiveWorkers& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  if (live.exiting) return false;
  live.workers.push_back(worker);
  return true;
}

void unregisterWorker(CurlWorker* worker) {
  LiveWorkers& live = liveWorkers();
  std::lock_guard lock(live.mutex);
  std::erase(live.workers, worker);
}

CURLM* openMulti() {
  CURLM* multi = curl().multi_init();
  if (multi == nullptr) throw HttpNetworkError("The HTTP library could not be set up.");
  return multi;
}

}  // namespace

CurlWorker::CurlWorker(std::optional<TrustStore> trust) : trust_(std::move(trust)) {
  if (registerWorker(this)) {
    thread_ = std::thread([this] { run(); });
  } else {
    stopping_ = true;
    exiting_ = true;
  }
}

CurlWorker::~CurlWorker() {
  // After this no exit handler reaches the worker; one running now has
  // finished with it.
  unregisterWorker(this);
  if (exiting_) return;  // stopped for the exit: libcurl is left alone
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (multi_ != nullptr) curl().multi_cleanup(multi_);
}

void CurlWorker::stopForExit() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    exiting_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void CurlWorker::submit(std::shared_ptr<HttpExchange> exchange) {
  {
    std::lock_guard lock(mutex_);
    // The process is ending: nothing will run the answer's post.
    if (exiting_) return;
    incoming_.push_back(std::move(exchange));
  }
  wake();
}

void CurlWorker::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    cancels_.push_back(id);
  }
  wake();
}

void CurlWorker::resume(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    resumes_.push_back(id);
  }
  wake();
}

// The multi handle, once there, never goes before the thread has ended.
void CurlWorker::wake() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(mutex_);
    multi = multi_;
  }
  if (multi != nullptr) {
    curl().multi_wakeup(multi);
  } else {
    interrupted_ = true;
    commands_.notify_one();
    interruptCurlLoadWait();
  }
}

// Takes out of `added` the exchanges whose cancellation came; called with
// the lock held.
std::vector<std::shared_ptr<HttpExchange>> CurlWorker::takeCancelled(std::vector<std::shared_ptr<HttpExchange>>& added) {
  std::vector<std::shared_ptr<HttpExchange>> ended;
  std::erase_if(cancels_, [&](std::uint64_t id) {
    auto found = std::find_if(added.begin(), added.end(), [id](const auto& exchange) { return exchange->id == id; });
    if (found == added.end()) return false;
    ended.push_back(*found);
    added.erase(found);
    return true;
  });
  return ended;
}

// Sleeps until the first request, then loads libcurl once the load is no
// longer held back. A failed load fails the requests taken and waits for the
// next ones; null when stopping first.
CURLM* CurlWorker::openWhenFirstAsked(std::vector<std::shared_ptr<HttpExchange>>& added) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      commands_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
      if (stopping_) return nullptr;
      added.swap(incoming_);
    }
    if (!waitOutLoadHold(added)) return nullptr;  // what was taken ends as cancelled
    try {
      CURLM* multi = openMulti();
      std::lock_guard lock(mutex_);
      multi_ = multi;
      return multi;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      for (const auto& exchange : added) {
        exchange->error = error;
        complete(exchange);
      }
      added.clear();
    }
  }
}

// Sleeps while the load is held back, until the hold ends or is lifted; a
// command wakes it to end what was cancelled meanwhile. False when stopping.
bool CurlWorker::waitOutLoadHold(std::vector<std::shared_ptr<HttpExchange>>& added) {
  for (;;) {
    waitWhileCurlLoadHeld([this] { return interrupted_.load(); });
    std::vector<std::shared_ptr<HttpExchange>> ended;
    {
      std::lock_guard lock(mutex_);
      interrupted_ = false;
      if (stopping_) return false;
      ended = takeCancelled(added);
    }
    for (const auto& exchange : ended) {
      failCancelled(*exchange);
      complete(exchange);
    }
    if (!curlLoadHeld()) return true;
  }
}

// Adds what came in to `added` and `cancelled`; false once stopping.
bool CurlWorker::takeCommands(std::vector<std::shared_ptr<HttpExchange>>& added,
                              std::vector<std::uint64_t>& cancelled, std::vector<std::uint64_t>& resumed) {
  std::lock_guard lock(mutex_);
  resumed.insert(resumed.end(), resumes_.begin(), resumes_.end());
  resumes_.clear();
  added.insert(added.end(), incoming_.begin(), incoming_.end());
  incoming_.clear();
  cancelled.insert(cancelled.end(), cancels_.begin(), cancels_.end());
  cancels_.clear();
  return !stopping_;
}

void CurlWorker::run() {
  // Named, so a look at the process's threads tells what sleeps here.
  pthread_setname_np(pthread_self(), "qv-http");
  std::vector<std::shared_ptr<HttpExchange>> added;
  std::vector<std::uint64_t> cancelled;
  std::vector<std::uint64_t> resumed;
  CURLM* multi = openWhenFirstAsked(added);
  if (multi != nullptr) {
    // The requests that brought libcurl in start with whatever came since.
    while (takeCommands(added, cancelled, resumed)) {
      for (const auto& exchange : added) start(exchange);
      for (std::uint64_t id : cancelled) cancelActive(id);
      for (std::uint64_t id : resumed) resumeActive(id);
      added.clear();
      cancelled.clear();
      resumed.clear();
      int running = 0;
      curl().multi_perform(multi, &running);
      collectFinished();
      // Idle, sleep until a command wakes the thread; with transfers running
      // curl shortens the wait to its own next timeout.
      curl().multi_poll(multi, nullptr, 0, active_.empty() ? kIdleWaitMs : kBusyWaitMs, nullptr);
    }
  }
  // Stopping for the exit: no more libcurl, no posts to a loop that is gone.
  // What was taken stays with the worker and ends with the process.
  if (exiting_) {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), added.begin(), added.end());
    return;
  }
  // Stopping: whatever arrived or still runs ends as cancelled.
  takeCommands(added, cancelled, resumed);
  for (const auto& exchange : added) {
    failCancelled(*exchange);
    complete(exchange);
  }
  while (!active_.empty()) cancelActive(active_.begin()->first);
}

void CurlWorker::start(const std::shared_ptr<HttpExchange>& exchange) {
  auto transfer = std::make_unique<CurlTransfer>(exchange, trust_ ? *trust_ : systemTrust());
  if (!transfer->begin()) {
    complete(exchange);
    return;
  }
  curl().multi_add_handle(multi_, transfer->handle());
  active_.emplace(exchange->id, std::move(transfer));
}

void CurlWorker::cancelActive(std::uint64_t id) {
  auto found = active_.find(id);
  if (found == active_.end()) return;  // already finished
  curl().multi_remove_handle(multi_, found->second->handle());
  found->second->failCancelled();
  complete(found->second->sharedExchange());
  active_.erase(found);
}

void CurlWorker::resumeActive(std::uint64_t id) {
  auto found = active_.find(id);
  if (found == active_.end()) return;
  const CURLcode code = found->second->resume();
  if (code == CURLE_OK) return;
  // The bytes offered again broke the transfer off (the body limit): it
  // ends here, as it would have ended in curl's own loop.
  curl().multi_remove_handle(multi_, found->second->handle());
  found->second->finishHop(code);
  complete(found->second->sharedExchange());
  active_.erase(found);
}

void CurlWorker::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    void* owner = nullptr;
    curl().easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* transfer = static_cast<CurlTransfer*>(owner);
    curl().multi_remove_handle(multi_, easy);
    if (transfer->finishHop(code)) {
      curl().multi_add_handle(multi_, easy);
      continue;
    }
    complete(transfer->sharedExchange());
    active_.erase(transfer->exchange().id);
  }
}

void CurlWorker::complete(std::shared_ptr<HttpExchange> exchange) {
  if (exchange->stream) {
    exchange->stream->finish(exchange->error);
    return;
  }
  exchange->scheduler->postExpected([exchange] {
    exchange->finished = true;
    if (!exchange->abandoned) resumeFrom(exchange->waiter);
  });
}

}  // namespace qv::detail
