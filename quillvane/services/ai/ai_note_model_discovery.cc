#include "quillvane/services/ai/ai_note_model_discovery.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <set>
#include <utility>

#include "base/http/http_errors.h"
#include "quillvane/services/ai/ai_note_endpoint.h"

namespace qv::ai {

namespace {

using nlohmann::json;
using Failure = AiNoteModelDiscoveryFailure;

[[noreturn]] void fail(Failure failure) { throw AiNoteModelDiscoveryException(failure); }

bool isBlank(const std::string& text) { return trimmedAiNoteText(text).empty(); }

std::string escaped(const std::string& value) {
  gchar* text = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string result(text);
  g_free(text);
  return result;
}

json objectOf(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object()) fail(Failure::malformedResponse);
  return parsed;
}

void appendUnique(std::vector<AiNoteAvailableModel>& into, std::set<std::string>& seen, AiNoteAvailableModel model) {
  if (seen.insert(model.id).second) into.push_back(std::move(model));
}

std::vector<AiNoteAvailableModel> parseData(const json& page, const char* displayMember, std::size_t maxEntries) {
  const auto data = page.find("data");
  if (data == page.end() || !data->is_array()) fail(Failure::malformedResponse);
  if (data->size() > maxEntries) fail(Failure::malformedResponse);
  std::vector<AiNoteAvailableModel> models;
  std::set<std::string> seen;
  for (const json& entry : *data) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || isBlank(id->get<std::string>())) continue;
    AiNoteAvailableModel model{id->get<std::string>(), std::nullopt};
    const auto name = entry.find(displayMember);
    if (name != entry.end() && name->is_string() && !isBlank(name->get<std::string>())) {
      model.displayName = name->get<std::string>();
    }
    appendUnique(models, seen, std::move(model));
  }
  return models;
}

}  // namespace

const char* aiNoteModelDiscoverySafeMessage(AiNoteModelDiscoveryFailure failure) {
  switch (failure) {
    case Failure::missingCredentials:
      return "Enter an API key to load models.";
    case Failure::authentication:
      return "The API key was rejected. Check the key and try again.";
    case Failure::forbidden:
      return "This API key cannot list models. Check its permissions.";
    case Failure::network:
      return "Could not reach the provider. Check your connection and try again.";
    case Failure::unsafeEndpoint:
      return "Enter a valid API base URL before loading models.";
    case Failure::unsupportedProvider:
      return "Model discovery is unavailable for this provider.";
    case Failure::malformedResponse:
    case Failure::unavailable:
    case Failure::tooManyPages:
      break;
  }
  return "The provider could not list models. Enter a model ID manually.";
}

std::string aiNoteOpenAiModelsUrl(const std::string& apiRoot) {
  // The root carries no query or fragment (the endpoint rules refuse them).
  std::string url = apiRoot;
  const std::size_t authority = url.find("://");
  const std::size_t pathStart = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  if (pathStart != std::string::npos) {
    while (url.size() > pathStart && url.back() == '/') url.pop_back();
  }
  return url + "/models";
}

AiNoteModelDiscoveryService::AiNoteModelDiscoveryService(std::shared_ptr<HttpClient> http,
                                                         ApiProviderDefaults defaults,
                                                         AiNoteModelDiscoveryLimits limits)
    : http_(std::move(http)), defaults_(std::move(defaults)), limits_(limits) {}

void AiNoteModelDiscoveryService::close() { http_.reset(); }

Task<std::vector<AiNoteAvailableModel>> AiNoteModelDiscoveryService::listModels(std::string apiKey,
                                                                                std::optional<std::string> endpoint,
                                                                                AiNoteProvider provider) {
  std::string key = trimmedAiNoteText(apiKey);
  if (key.empty()) fail(Failure::missingCredentials);
  switch (provider) {
    case AiNoteProvider::openAi:
      co_return co_await listOpenAi(std::move(key), std::move(endpoint));
    case AiNoteProvider::anthropic:
      co_return co_await listAnthropic(std::move(key));
    case AiNoteProvider::openAiCompatible:
    case AiNoteProvider::codexSubscription:
      break;
  }
  fail(Failure::unsupportedProvider);
}

Task<std::vector<AiNoteAvailableModel>> AiNoteModelDiscoveryService::listOpenAi(std::string key,
                                                                                std::optional<std::string> endpoint) {
  if (endpoint && (!isValidAiNoteEndpoint(*endpoint) || isAiNoteOpenAiRequestRoute(*endpoint))) {
    fail(Failure::unsafeEndpoint);
  }
  HttpHeaders headers;
  headers.set("Authorization", "Bearer " + key);
  const std::string body =
      co_await fetch(aiNoteOpenAiModelsUrl(endpoint.value_or(defaults_.openAiBaseUrl)), std::move(headers),
                    std::vector<std::string>());
  co_return parseData(objectOf(body), "id", limits_.maxEntries);
}

Task<std::vector<AiNoteAvailableModel>> AiNoteModelDiscoveryService::listAnthropic(std::string key) {
  std::vector<AiNoteAvailableModel> models;
  std::set<std::string> ids;
  std::set<std::string> cursors;
  std::optional<std::string> cursor;
  std::string root = defaults_.anthropicBaseUrl;
  while (!root.empty() && root.back() == '/') root.pop_back();
  for (int requests = 0;; ++requests) {
    if (requests >= limits_.maxPages) fail(Failure::tooManyPages);
    std::string url = root + "/v1/models?limit=" + std::string(kAnthropicModelsPageSize);
    if (cursor) url += "&after_id=" + escaped(*cursor);
    HttpHeaders headers;
    headers.set("x-api-key", key);
    headers.set("anthropic-version", std::string(llm::kAnthropicApiVersion));
    std::vector<std::string> credentials{"x-api-key"};
    const json page = objectOf(co_await fetch(std::move(url), std::move(headers), std::move(credentials)));
    for (AiNoteAvailableModel& model : parseData(page, "display_name", limits_.maxEntries)) {
      appendUnique(models, ids, std::move(model));
    }
    const auto hasMore = page.find("has_more");
    if (hasMore == page.end() || !hasMore->is_boolean() || !hasMore->get<bool>()) co_return models;
    const auto lastId = page.find("last_id");
    if (lastId == page.end() || !lastId->is_string() || lastId->get<std::string>().empty() ||
        cursors.contains(lastId->get<std::string>())) {
      fail(Failure::malformedResponse);
    }
    cursor = lastId->get<std::string>();
    cursors.insert(*cursor);
  }
}

Task<std::string> AiNoteModelDiscoveryService::fetch(std::string url, HttpHeaders headers,
                                                     std::vector<std::string> credentialHeaders) {
  std::shared_ptr<HttpClient> http = http_;
  if (!http) fail(Failure::network);
  HttpRequest request("GET", std::move(url));
  request.headers = std::move(headers);
  request.credentialHeaders = std::move(credentialHeaders);
  request.followRedirects = false;
  request.headTimeout = std::chrono::duration_cast<Duration>(limits_.headTimeout);
  request.bodyTimeout = std::chrono::duration_cast<Duration>(limits_.bodyTimeout);
  std::string body;
  int status = 0;
  try {
    HttpStreamedResponse response = co_await http->open(std::move(request));
    status = response.status();
    if (std::optional<std::string> declared = response.headers().get("Content-Length")) {
      std::size_t length = 0;
      try {
        length = std::stoull(*declared);
      } catch (const std::exception&) {
        fail(Failure::malformedResponse);
      }
      if (length > limits_.maxBodyBytes) fail(Failure::malformedResponse);
    }
    while (std::optional<std::string> chunk = co_await response.read()) {
      if (body.size() + chunk->size() > limits_.maxBodyBytes) {
        response.cancel();
        fail(Failure::malformedResponse);
      }
      body += *chunk;
    }
  } catch (const AiNoteModelDiscoveryException&) {
    throw;
  } catch (const std::exception&) {
    fail(Failure::network);
  }
  if (status >= 200 && status <= 299) co_return body;
  if (status == 401) fail(Failure::authentication);
  if (status == 403) fail(Failure::forbidden);
  fail(Failure::unavailable);
}

}  // namespace qv::ai
