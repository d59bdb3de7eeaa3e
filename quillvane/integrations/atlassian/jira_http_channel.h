// The HTTP client of one Jira client stack, shared by its OauthClient and its
// JiraAuthenticator. Closing it cancels every request still in flight and
// refuses new ones.
#pragma once

#include <memory>

#include "base/http/cancellation.h"
#include "base/http/http_client.h"

namespace qv::jira {

class JiraHttpChannel {
 public:
  JiraHttpChannel() : client_(std::make_shared<HttpClient>()) {}
  explicit JiraHttpChannel(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

  // Throws HttpCancelledError once closed.
  Task<HttpResponse> send(HttpRequest request) {
    if (closing_.isCancelled()) throw HttpCancelledError("The Jira HTTP client is closed.");
    return client_->send(std::move(request), closing_.token());
  }
  void close() { closing_.cancel(); }

 private:
  std::shared_ptr<HttpClient> client_;
  CancellationSource closing_;
};

}  // namespace qv::jira
