// Test-only: a transport for QuillvaneApiService that answers from a queue
// (a response, or a failure to throw) and records every request it is given.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/http/http_message.h"
#include "quillvane/services/api/quillvane_api_service.h"

namespace qv::test {

// Answers from a queue (a response, or a failure to throw) and records requests.
struct ScriptedBackend {
  struct Answer {
    HttpResponse response;
    std::exception_ptr failure;
  };
  std::deque<Answer> answers;
  std::vector<HttpRequest> sent;

  ApiHttpSend send() {
    return [this](HttpRequest request) -> Task<HttpResponse> { return answer(this, std::move(request)); };
  }
  static Task<HttpResponse> answer(ScriptedBackend* self, HttpRequest request) {
    self->sent.push_back(request);
    if (self->answers.empty()) throw std::runtime_error("no scripted answer");
    Answer next = self->answers.front();
    self->answers.pop_front();
    if (next.failure) std::rethrow_exception(next.failure);
    co_return next.response;
  }
  void queue(int status, const nlohmann::json& body) { answers.push_back({HttpResponse{status, {}, body.dump(), ""}, nullptr}); }
  void fail(std::exception_ptr failure) { answers.push_back({HttpResponse{}, std::move(failure)}); }
  std::size_t countOf(const std::string& pathSuffix) const {
    std::size_t count = 0;
    for (const auto& request : sent) {
      if (request.url.ends_with(pathSuffix)) ++count;
    }
    return count;
  }
};

}  // namespace qv::test
