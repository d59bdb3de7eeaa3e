#include "quillvane/synchronization/http/sync_http_api.h"

#include <regex>

#include "quillvane/services/api/api_error_mapping.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/quillvane_api_service.h"

namespace qv::sync::http {
namespace {

Task<nlohmann::json> postOnce(std::shared_ptr<QuillvaneApiService> api, std::string path,
                              nlohmann::ordered_json body) {
  const HttpResponse response = co_await api->authenticatedSyncPost(std::move(path), std::move(body));
  if (response.status < 200 || response.status >= 300) std::rethrow_exception(handleApiErrorResponse(response));
  nlohmann::json decoded = decodeJsonBody(response);
  if (!decoded.is_object()) throw SyncProtocolTypeError("Sync response is not a JSON object.");
  co_return decoded;
}

std::optional<HttpSyncErrorResponse> parseObjectText(const std::string& text) {
  const auto decoded = nlohmann::json::parse(text);
  return HttpSyncErrorResponse::fromJson(decoded);
}

}  // namespace

Task<nlohmann::json> SyncHttpApi::syncPost(std::string path, nlohmann::ordered_json body) {
  auto api = api_;
  std::function<Task<nlohmann::json>()> call = [api, path, body]() { return postOnce(api, path, body); };
  co_return co_await api_->withSyncRetry(std::move(call));
}

Task<HttpSyncHandshakeResponse> SyncHttpApi::syncHandshake(HttpSyncHandshakeRequest request) {
  co_return HttpSyncHandshakeResponse::fromJson(co_await syncPost("/handshake/", request.toJson()));
}

Task<HttpPullPullUpdatesResponse> SyncHttpApi::syncUpdates(HttpPullPullUpdatesRequest request) {
  co_return HttpPullPullUpdatesResponse::fromJson(co_await syncPost("/updates/", request.toJson()));
}

Task<HttpPullPullUploadLeaseResponse> SyncHttpApi::syncUploadLease(HttpPullPullUploadLeaseRequest request) {
  co_return HttpPullPullUploadLeaseResponse::fromJson(co_await syncPost("/uploads/lease/", request.toJson()));
}

Task<HttpPullPullUploadResponse> SyncHttpApi::syncUpload(HttpPullPullUploadRequest request) {
  co_return HttpPullPullUploadResponse::fromJson(co_await syncPost("/uploads/", request.toJson()));
}

Task<HttpSyncResetResponse> SyncHttpApi::syncReset(HttpSyncResetRequest request) {
  co_return HttpSyncResetResponse::fromJson(co_await syncPost("/reset/", request.toJson()));
}

std::string syncFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::optional<HttpSyncErrorResponse> parseSyncErrorResponse(const std::exception_ptr& failure,
                                                            const std::function<void(const std::string&)>& debugLog) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    if (e.body()) {
      try {
        return parseObjectText(*e.body());
      } catch (...) {
        if (debugLog) debugLog("[HTTP SYNC] Failed to parse API error response");
      }
    }
  } catch (...) {
  }
  // "." stops at a line break, as the greedy one-line pattern would.
  static const std::regex pattern(R"(\{[^\n\r]*\})");
  const std::string text = syncFailureText(failure);
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  try {
    return parseObjectText(match.str());
  } catch (...) {
    if (debugLog) debugLog("[HTTP SYNC] Failed to parse error response");
  }
  return std::nullopt;
}

std::optional<int> syncFailureStatus(const std::exception_ptr& failure, const char* pattern) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.statusCode();
  } catch (...) {
  }
  const std::regex re(pattern);
  const std::string text = syncFailureText(failure);
  std::smatch match;
  if (!std::regex_search(text, match, re)) return std::nullopt;
  return std::stoi(match.str(1));
}

}  // namespace qv::sync::http
