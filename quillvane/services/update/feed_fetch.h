// Fetching the update feed: one GET of the feed address, which must be https
// (http only on loopback), with a time limit; nothing is followed to another
// host. Any answer but 200 is a failure, and receiving stops past
// kMaxAppcastBytes.
#pragma once

#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "base/http/http_client.h"

namespace qv::update {

class UpdateFeedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The feed's body. Throws InsecureUpdateUrlError before any request, then
// UpdateFeedError for a status other than 200, or the client's HttpError
// (HttpResponseTooLargeError for a body past the limit).
Task<std::string> fetchUpdateFeed(HttpClient& http, std::string feedUrl);

}  // namespace qv::update
