// detail: one request on its way, shared by the awaiting task (loop thread)
// and the curl worker. The worker fills in the outcome and then posts exactly
// once to the scheduler; only the loop thread touches the rest.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "base/async/scheduler.h"
#include "base/http/http_message.h"
#include "base/http/http_stream_channel.h"

namespace qv::detail {

struct HttpExchange {
  HttpRequest request;
  std::uint64_t id = 0;
  Scheduler* scheduler = nullptr;
  // Set for a streamed answer: the worker hands head, chunks and end over
  // here instead of posting the whole response once.
  std::shared_ptr<HttpStreamChannel> stream;

  // Set by the worker before its post.
  std::optional<HttpResponse> response;
  std::exception_ptr error;

  // Loop thread only.
  std::coroutine_handle<> waiter;
  bool finished = false;
  bool abandoned = false;
};

// The URL for messages: scheme, host, port and path; no user, query or fragment.
std::string describeUrl(const std::string& url);

}  // namespace qv::detail
