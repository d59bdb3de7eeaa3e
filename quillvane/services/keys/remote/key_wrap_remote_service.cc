#include "quillvane/services/keys/remote/key_wrap_remote_service.h"

#include <cctype>
#include <map>

#include "base/http/http_message.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/remote/remote_answer.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv {

using crypto::ArgumentError;
using crypto::FormatError;
using crypto::KeyWrapRecord;
using Json = KeyWrapRemoteService::Json;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string statusText(const HttpResponse& response) { return std::to_string(response.status); }

std::optional<std::string> textOf(const Json& object, std::string_view key) {
  return crypto::scalarText(crypto::memberOrNull(object, key));
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

bool isValidWrapUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
  }
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "00000000-0000-0000-0000-000000000000" || lower == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  const char version = lower[14];
  const char variant = lower[19];
  return version >= '0' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string encodePathSegment(std::string_view segment) {
  if (segment.empty() || segment.find('/') != std::string_view::npos ||
      segment.find("..") != std::string_view::npos || segment.find('?') != std::string_view::npos ||
      segment.find('#') != std::string_view::npos) {
    throw ArgumentError("Refused path segment: " + std::string(segment));
  }
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string KeyWrapRemoteService::query(const QueryParameters& parameters) {
  std::string out;
  const auto encode = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        appendEscaped(out, c);
      }
    }
  };
  for (const auto& [name, value] : parameters) {
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

KeyWrapRemoteService::KeyWrapRemoteService(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<AppLogger> log,
                                           RemoteBindingMark markRemoteBinding)
    : api_(std::move(api)), log_(std::move(log)), mark_remote_binding_(std::move(markRemoteBinding)) {}

Task<HttpResponse> KeyWrapRemoteService::get(std::string path) {
  co_return co_await api_->authenticatedPortalGet(std::move(path));
}

Task<HttpResponse> KeyWrapRemoteService::post(std::string path, Json body) {
  co_return co_await api_->authenticatedPortalPost(std::move(path), std::move(body));
}

Task<void> KeyWrapRemoteService::markRemoteBinding() {
  if (mark_remote_binding_) co_await mark_remote_binding_();
}

KeyWrapRecord KeyWrapRemoteService::recordFromJson(const Json& value, std::string_view expectedScope,
                                                   const std::optional<std::string>& expectedWorkspaceId) {
  if (!value.is_object()) throw FormatError("Key wrap record must be a JSON object");
  KeyWrapRecord record;
  record.apiRowId = textOf(value, "id");
  record.keyId = textOf(value, "key_id").value_or("");
  record.scope = textOf(value, "scope").value_or(std::string(expectedScope));
  record.wrapType = textOf(value, "wrap_type").value_or("device");
  record.ciphertext = textOf(value, "ciphertext").value_or("");
  const auto workspace = textOf(value, "workspace_id");
  record.workspaceId = workspace ? workspace : expectedWorkspaceId;
  record.memberUserId = textOf(value, "member_user");
  if (!record.memberUserId) record.memberUserId = textOf(value, "member_user_id");
  record.userId = textOf(value, "user_id");
  record.metadata = crypto::readMetadata(value, "Key wrap record");
  const Json& created = crypto::memberOrNull(value, "created_at");
  if (created.is_string()) record.createdAt = crypto::RecordTime::fromJson(created);

  if (auto top = nonEmpty(textOf(value, "wrap_id"))) {
    record.wrapId = *top;
  } else if (expectedScope == "umk" && value.contains("wrap_id")) {
    record.wrapId = "";
  } else if (auto inMetadata = nonEmpty(textOf(record.metadata, "wrap_id"))) {
    record.wrapId = *inMetadata;
  } else if (expectedScope == "tk" && record.apiRowId) {
    record.wrapId = *record.apiRowId;
  }
  return record;
}

namespace {

std::vector<KeyWrapRecord> parseWrapRecords(const Json& body, std::string_view scope,
                                            const std::optional<std::string>& workspaceId) {
  const Json* list = &body;
  if (body.is_object()) {
    const auto results = body.find("results");
    if (results == body.end() || !results->is_array()) return {};
    list = &*results;
  } else if (!body.is_array()) {
    return {};
  }
  std::vector<KeyWrapRecord> records;
  for (const Json& element : *list) {
    if (element.is_object()) records.push_back(KeyWrapRemoteService::recordFromJson(element, scope, workspaceId));
  }
  return records;
}

Json tkMetadata(const KeyWrapRecord& record) {
  Json metadata = record.metadata;
  metadata["wrap_id"] = record.wrapId;
  return metadata;
}

}  // namespace

Task<std::vector<KeyWrapRecord>> KeyWrapRemoteService::fetchUmkWraps() {
  const HttpResponse response = co_await get("/portal/umk-wraps/");
  if (!isSuccess(response)) {
    log_->warning("[UMK Wraps] Fetch failed with HTTP status " + statusText(response));
    throw KeyWrapRemoteError("Failed to fetch UMK wraps: " + statusText(response));
  }
  co_await markRemoteBinding();
  std::vector<KeyWrapRecord> records;
  try {
    records = parseWrapRecords(parseAnswer(response.body), "umk", std::nullopt);
  } catch (const std::exception&) {
    log_->warning("[UMK Wraps] Malformed server response");
    throw FormatError("Malformed UMK wrap response");
  }
  std::vector<std::pair<std::string, int>> types;
  for (const auto& record : records) {
    auto it = types.begin();
    while (it != types.end() && it->first != record.wrapType) ++it;
    if (it == types.end()) {
      types.emplace_back(record.wrapType, 1);
    } else {
      ++it->second;
    }
  }
  std::string summary;
  for (const auto& [type, count] : types) {
    if (!summary.empty()) summary += ",";
    summary += type + ":" + std::to_string(count);
  }
  log_->trace("[UMK Wraps] Fetched " + std::to_string(records.size()) + " wrap(s); types=" + summary);
  co_return records;
}

Task<std::optional<std::string>> KeyWrapRemoteService::fetchLatestUmkKid() {
  const HttpResponse response = co_await get("/portal/umk-wraps/latest-key-id/");
  if (response.status == 404) co_return std::nullopt;
  if (!isSuccess(response)) throw crypto::PersonalAuthorityLookupFailure(response.status);
  co_await markRemoteBinding();
  const Json body = parseAnswer(response.body);
  if (!body.is_object()) co_return std::nullopt;
  auto kid = textOf(body, "latest_key_id");
  if (crypto::memberOrNull(body, "latest_key_id").is_null()) kid = textOf(body, "key_id");
  co_return nonEmpty(kid);
}

Task<KeyWrapRecord> KeyWrapRemoteService::fetchUmkWrapByWrapId(std::string wrapId) {
  if (wrapId.empty()) throw ArgumentError("wrap_id is required");
  const std::string path = "/portal/umk-wraps/by-wrap-id/" + encodePathSegment(wrapId) + "/";
  const HttpResponse response = co_await get(path);
  if (!isSuccess(response)) throw KeyWrapRemoteError("Failed to fetch UMK wrap by wrap_id: " + statusText(response));
  co_await markRemoteBinding();
  std::optional<KeyWrapRecord> record;
  try {
    const Json body = parseAnswer(response.body);
    if (body.is_object()) record = recordFromJson(body, "umk");
  } catch (const std::exception&) {
    record.reset();
  }
  if (!record || record->wrapId != wrapId) throw FormatError("Malformed UMK wrap response");
  co_return *record;
}

Task<KeyWrapRecord> KeyWrapRemoteService::uploadWrap(KeyWrapRecord record) {
  if (!isValidWrapUuid(record.wrapId)) throw ArgumentError("wrap_id is required for wrap publication");
  const bool team = record.scope == "tk";
  Json body = Json::object();
  body["wrap_id"] = record.wrapId;
  body["wrap_type"] = record.wrapType;
  body["key_id"] = record.keyId;
  body["ciphertext"] = record.ciphertext;
  body["metadata"] = team ? tkMetadata(record) : record.metadata;
  if (team) {
    if (!record.workspaceId || record.workspaceId->empty()) {
      throw ArgumentError("workspace_id is required for tk wrap uploads");
    }
    body["workspace_id"] = *record.workspaceId;
    if (record.memberUserId && !record.memberUserId->empty()) body["member_user_id"] = *record.memberUserId;
  } else if (record.userId && !record.userId->empty()) {
    body["user_id"] = *record.userId;
  }
  const std::string path = team ? "/portal/tk-wraps/" : "/portal/umk-wraps/";
  const HttpResponse response = co_await post(path, std::move(body));
  if (!isSuccess(response)) {
    log_->trace("Wrap upload failed (" + statusText(response) + ")");
    throw KeyWrapRemoteError("Wrap upload failed: " + statusText(response));
  }
  co_await markRemoteBinding();
  Json answer;
  try {
    answer = parseAnswer(response.body);
  } catch (const std::exception&) {
    throw FormatError("Malformed key wrap upload response");
  }
  if (!answer.is_object()) throw FormatError("Malformed key wrap upload response");
  KeyWrapRecord stored = recordFromJson(answer, record.scope, record.workspaceId);
  if (!keyWrapUploadResponseMatches(stored, record)) {
    throw KeyWrapRemoteError("Key wrap upload response did not match request");
  }
  co_return stored;
}

bool KeyWrapRemoteService::keyWrapUploadResponseMatches(const KeyWrapRecord& response, const KeyWrapRecord& request) {
  if (response.scope != request.scope) return false;
  if (!response.apiRowId || response.apiRowId->empty()) return false;
  if (response.wrapType != request.wrapType || response.keyId != request.keyId ||
      response.ciphertext != request.ciphertext || response.wrapId != request.wrapId) {
    return false;
  }
  if (request.scope == "tk") {
    if (response.workspaceId != request.workspaceId) return false;
    if (!deepEqual(response.metadata, tkMetadata(request))) return false;
    if (request.memberUserId && !request.memberUserId->empty()) return response.memberUserId == request.memberUserId;
    return response.memberUserId && !response.memberUserId->empty();
  }
  if (response.workspaceId) return false;
  if (!response.userId || response.userId->empty()) return false;
  if (request.userId && !request.userId->empty() && response.userId != request.userId) return false;
  return deepEqual(response.metadata, request.metadata);
}

Task<void> KeyWrapRemoteService::revokeUmkWrap(std::string wrapId) {
  if (!isValidWrapUuid(wrapId)) throw ArgumentError("wrap_id must be a UUID");
  const std::string path = "/portal/umk-wraps/by-wrap-id/" + encodePathSegment(wrapId) + "/";
  const HttpResponse response = co_await api_->authenticatedPortalDelete(path);
  if (response.status == 404) co_return;
  if (response.status == 409) {
    const Json body = Json::parse(response.body, nullptr, false);
    if (body.is_object() && crypto::memberOrNull(body, "code") == "last_personal_access_method") {
      throw crypto::LastPersonalAccessMethodException();
    }
  }
  if (!isSuccess(response)) throw KeyWrapRemoteError("Failed to revoke UMK wrap by wrap_id: " + statusText(response));
  co_await markRemoteBinding();
}

Task<std::vector<KeyWrapRecord>> KeyWrapRemoteService::fetchTkWraps(std::string workspaceId) {
  const std::string path = "/portal/tk-wraps/?" + query({{"workspace_id", workspaceId}});
  const HttpResponse response = co_await get(path);
  if (!isSuccess(response)) {
    throw KeyWrapRemoteError("Failed to fetch TK wraps for workspace " + workspaceId + ": " + statusText(response));
  }
  co_await markRemoteBinding();
  std::vector<KeyWrapRecord> records = parseWrapRecords(parseAnswer(response.body), "tk", workspaceId);
  for (const auto& record : records) {
    if (record.scope != "tk" || record.workspaceId != workspaceId) {
      throw FormatError("TK wrap response did not match request workspace");
    }
  }
  co_return records;
}

Task<std::optional<std::string>> KeyWrapRemoteService::fetchLatestTkKid(std::string workspaceId) {
  const std::string path = "/portal/tk-wraps/latest-key-id/?" + query({{"workspace_id", workspaceId}});
  const HttpResponse response = co_await get(path);
  if (response.status == 404) co_return std::nullopt;
  if (!isSuccess(response)) {
    throw KeyWrapRemoteError("Failed to fetch latest TK kid for " + workspaceId + ": " + statusText(response));
  }
  co_await markRemoteBinding();
  const Json body = Json::parse(response.body, nullptr, false);
  const auto malformed = [] { return FormatError("Malformed latest TK kid response"); };
  if (!body.is_object()) throw malformed();
  const Json* workspace = &crypto::memberOrNull(body, "workspace_id");
  if (workspace->is_null()) workspace = &crypto::memberOrNull(body, "workspaceId");
  if (!workspace->is_null() && (!workspace->is_string() || workspace->get<std::string>() != workspaceId)) {
    throw malformed();
  }
  const Json* kid = &crypto::memberOrNull(body, "latest_key_id");
  if (kid->is_null()) kid = &crypto::memberOrNull(body, "key_id");
  if (!kid->is_string()) throw malformed();
  const std::string text = kid->get<std::string>();
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  if (text.empty() || kBlank.find(text.front()) != std::string_view::npos ||
      kBlank.find(text.back()) != std::string_view::npos) {
    throw malformed();
  }
  co_return text;
}

}  // namespace qv
