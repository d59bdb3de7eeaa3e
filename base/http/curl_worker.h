// detail: the thread that runs every transfer of one HttpClient on a curl
// multi handle, so no transfer blocks the loop. Requests and cancellations
// come in through a locked queue and wake the thread at once; each submitted
// exchange gets exactly one post back to its scheduler. Stopping (the last
// owner goes away) cancels what is still running. At the process's exit every
// worker still alive (kept by a request nobody will await again) is stopped
// before the exit handlers and the libraries' own clean-up run: a worker
// loading or running libcurl under them crashes the process on its way out. libcurl is loaded on this
// thread when the first request comes; until then the thread sleeps on a
// condition. Without libcurl every request fails with HttpNetworkError.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/http/curl_transfer.h"
#include "base/http/http_exchange.h"
#include "base/http/trust_store.h"

namespace qv::detail {

class CurlWorker {
 public:
  // Peers verified against `trust`; the system's (systemTrust) without.
  explicit CurlWorker(std::optional<TrustStore> trust = std::nullopt);
  CurlWorker(const CurlWorker&) = delete;
  CurlWorker& operator=(const CurlWorker&) = delete;
  ~CurlWorker();

  std::uint64_t nextId() { return next_id_++; }
  // The exchange's scheduler must have been told to expect the post.
  void submit(std::shared_ptr<HttpExchange> exchange);
  // Ends the exchange with HttpCancelledError unless it already ended.
  void cancel(std::uint64_t id);
  // Lets a streamed transfer paused for its reader go on.
  void resume(std::uint64_t id);
  // The exit's stop: the thread ends without touching libcurl again and
  // without a post; what is still asked of it is dropped.
  void stopForExit();

 private:
  void run();
  void wake();
  CURLM* openWhenFirstAsked(std::vector<std::shared_ptr<HttpExchange>>& added);
  bool waitOutLoadHold(std::vector<std::shared_ptr<HttpExchange>>& added);
  std::vector<std::shared_ptr<HttpExchange>> takeCancelled(std::vector<std::shared_ptr<HttpExchange>>& added);
  bool takeCommands(std::vector<std::shared_ptr<HttpExchange>>& added,
                    std::vector<std::uint64_t>& cancelled, std::vector<std::uint64_t>& resumed);
  void start(const std::shared_ptr<HttpExchange>& exchange);
  void cancelActive(std::uint64_t id);
  void resumeActive(std::uint64_t id);
  void collectFinished();
  static void complete(std::shared_ptr<HttpExchange> exchange);

  const std::optional<TrustStore> trust_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mutex_;
  std::condition_variable commands_;  // wakes the thread before libcurl is there
  CURLM* multi_ = nullptr;            // set once by the thread, under the lock
  std::vector<std::shared_ptr<HttpExchange>> incoming_;
  std::vector<std::uint64_t> cancels_;
  std::vector<std::uint64_t> resumes_;
  bool stopping_ = false;
  std::atomic<bool> exiting_{false};
  // A command came while the thread waits out the load's hold.
  std::atomic<bool> interrupted_{false};

  std::map<std::uint64_t, std::unique_ptr<CurlTransfer>> active_;  // worker thread only
  std::thread thread_;
};

}  // namespace qv::detail
