// detail: one request driven through libcurl on the worker thread, hop by hop
// when redirects are followed. Every hop is verified TLS, http or https only,
// with no proxy from the environment; redirects are followed here rather than
// by curl, so the other-host rule and header stripping are ours.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/http/http_exchange.h"
#include "base/http/trust_store.h"

namespace qv::detail {

class CurlTransfer {
 public:
  CurlTransfer(std::shared_ptr<HttpExchange> exchange, TrustStore trust);
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  CURL* handle() const { return easy_; }
  HttpExchange& exchange() const { return *exchange_; }
  const std::shared_ptr<HttpExchange>& sharedExchange() const { return exchange_; }

  // Prepares the first hop; false when the outcome is already decided.
  bool begin();
  // After curl finished a hop: true when another hop is prepared, false when
  // the outcome is in the exchange.
  bool finishHop(CURLcode code);
  void failCancelled();
  // Lets a transfer paused for a slow stream reader go on. The held bytes
  // are offered again inside the call, so it can fail as a hop does.
  CURLcode resume();

 private:
  using Clock = std::chrono::steady_clock;

  bool prepareHop();
  void configureHop();
  bool followRedirect();
  void fail(std::exception_ptr error);
  bool announcesTooLongBody() const;
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);

  std::shared_ptr<HttpExchange> exchange_;
  std::string url_;
  std::string method_;
  std::string body_;
  HttpHeaders headers_;
  int redirects_ = 0;
  std::optional<Clock::time_point> deadline_;
  TrustStore trust_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HttpResponse response_;
  bool body_too_large_ = false;
  std::size_t streamed_bytes_ = 0;
};

// Ends an exchange, started or not, with HttpCancelledError.
void failCancelled(HttpExchange& exchange);

}  // namespace qv::detail
