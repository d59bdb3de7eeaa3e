#include "base/http/curl_worker.h"

#include <limits>
#include <stdexcept>

#include "base/async/task.h"

namespace qv::detail {
namespace {

constexpr int kIdleWaitMs = std::numeric_limits<int>::max();
constexpr int kBusyWaitMs = 1000;

void initializeCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) throw std::runtime_error("libcurl could not be initialised.");
}

}  // namespace

CurlWorker::CurlWorker() {
  initializeCurlOnce();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl could not be initialised.");
  thread_ = std::thread([this] { run(); });
}

CurlWorker::~CurlWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void CurlWorker::submit(std::shared_ptr<HttpExchange> exchange) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(exchange));
  }
  curl_multi_wakeup(multi_);
}

void CurlWorker::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

bool CurlWorker::takeCommands(std::vector<std::shared_ptr<HttpExchange>>& added,
                              std::vector<std::uint64_t>& cancelled) {
  std::lock_guard lock(mutex_);
  added.swap(incoming_);
  cancelled.swap(cancels_);
  return !stopping_;
}

void CurlWorker::run() {
  std::vector<std::shared_ptr<HttpExchange>> added;
  std::vector<std::uint64_t> cancelled;
  while (takeCommands(added, cancelled)) {
    for (const auto& exchange : added) start(exchange);
    for (std::uint64_t id : cancelled) cancelActive(id);
    added.clear();
    cancelled.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectFinished();
    // Idle, sleep until a command wakes the thread; with transfers running
    // curl shortens the wait to its own next timeout.
    curl_multi_poll(multi_, nullptr, 0, active_.empty() ? kIdleWaitMs : kBusyWaitMs, nullptr);
  }
  // Stopping: whatever arrived or still runs ends as cancelled.
  for (const auto& exchange : added) {
    CurlTransfer transfer(exchange);
    transfer.failCancelled();
    complete(transfer);
  }
  while (!active_.empty()) cancelActive(active_.begin()->first);
}

void CurlWorker::start(const std::shared_ptr<HttpExchange>& exchange) {
  auto transfer = std::make_unique<CurlTransfer>(exchange);
  if (!transfer->begin()) {
    complete(*transfer);
    return;
  }
  curl_multi_add_handle(multi_, transfer->handle());
  active_.emplace(exchange->id, std::move(transfer));
}

void CurlWorker::cancelActive(std::uint64_t id) {
  auto found = active_.find(id);
  if (found == active_.end()) return;  // already finished
  curl_multi_remove_handle(multi_, found->second->handle());
  found->second->failCancelled();
  complete(*found->second);
  active_.erase(found);
}

void CurlWorker::collectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* transfer = static_cast<CurlTransfer*>(owner);
    curl_multi_remove_handle(multi_, easy);
    if (transfer->finishHop(code)) {
      curl_multi_add_handle(multi_, easy);
      continue;
    }
    complete(*transfer);
    active_.erase(transfer->exchange().id);
  }
}

void CurlWorker::complete(CurlTransfer& transfer) {
  std::shared_ptr<HttpExchange> exchange = transfer.sharedExchange();
  exchange->scheduler->postExpected([exchange] {
    exchange->finished = true;
    if (!exchange->abandoned) resumeFrom(exchange->waiter);
  });
}

}  // namespace qv::detail
