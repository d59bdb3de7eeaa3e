// The five HTTP sync calls over the backend client: one POST each to the
// sync base, under the client's one-retry rule. A 2xx body that is not JSON
// fails as ApiDecodingFailure; one that is JSON but not an object, or of the
// wrong types, raises SyncProtocolTypeError. Other statuses fail as the
// client maps them (ApiException, or ApiFailure for a body that is not JSON).
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/synchronization/http/sync_wire.h"

namespace qv {
class QuillvaneApiService;
}

namespace qv::sync::http {

class SyncHttpApi {
 public:
  explicit SyncHttpApi(std::shared_ptr<QuillvaneApiService> api) : api_(std::move(api)) {}

  Task<HttpSyncHandshakeResponse> syncHandshake(HttpSyncHandshakeRequest request);
  Task<HttpPullPullUpdatesResponse> syncUpdates(HttpPullPullUpdatesRequest request);
  Task<HttpPullPullUploadLeaseResponse> syncUploadLease(HttpPullPullUploadLeaseRequest request);
  Task<HttpPullPullUploadResponse> syncUpload(HttpPullPullUploadRequest request);
  Task<HttpSyncResetResponse> syncReset(HttpSyncResetRequest request);

  // The common POST: the decoded 2xx object of `path`.
  Task<nlohmann::json> syncPost(std::string path, nlohmann::ordered_json body);

 private:
  std::shared_ptr<QuillvaneApiService> api_;
};

// The sync error body a failure carries: an ApiException's body, else the
// first one-line "{...}" in the failure's text. None when neither reads.
std::optional<HttpSyncErrorResponse> parseSyncErrorResponse(const std::exception_ptr& failure,
                                                            const std::function<void(const std::string&)>& debugLog);

// The status a failure stands for: an ApiException's own, else the first
// match of `pattern` (one capture group of three digits) in its text.
std::optional<int> syncFailureStatus(const std::exception_ptr& failure, const char* pattern);

// The failure's text form.
std::string syncFailureText(const std::exception_ptr& failure);

}  // namespace qv::sync::http
