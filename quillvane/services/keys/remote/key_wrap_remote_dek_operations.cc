// The data-key wrap, active-pointer and content-key calls of the service.
#include <cctype>

#include "base/http/http_message.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/remote/remote_answer.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv {

using crypto::DekWrapRecord;
using crypto::FormatError;
using crypto::WorkspaceDekWrapUploadOutcome;
using Json = KeyWrapRemoteService::Json;

namespace {

std::string statusText(const HttpResponse& response) { return std::to_string(response.status); }

std::optional<std::string> textOf(const Json& object, std::string_view key) {
  return crypto::scalarText(crypto::memberOrNull(object, key));
}

// The metadata's wrap id: "wrap_id", else "wrapId"; each, when not null, a
// non-empty text, and the two the same when both are given.
std::optional<std::string> readMetadataWrapId(const Json& metadata) {
  const Json& snake = crypto::memberOrNull(metadata, "wrap_id");
  const Json& camel = crypto::memberOrNull(metadata, "wrapId");
  if (!snake.is_null() && (!snake.is_string() || snake.get<std::string>().empty())) {
    throw FormatError("Malformed DEK wrap metadata.wrap_id");
  }
  if (!camel.is_null() && (!camel.is_string() || camel.get<std::string>().empty())) {
    throw FormatError("Malformed DEK wrap metadata.wrapId");
  }
  if (!snake.is_null() && !camel.is_null() && snake != camel) throw FormatError("Conflicting DEK wrap metadata.wrapId");
  if (!snake.is_null()) return snake.get<std::string>();
  if (!camel.is_null()) return camel.get<std::string>();
  return std::nullopt;
}

std::vector<Json> parseObjectList(const std::string& body, const std::string& label, bool allowSingleMap) {
  const auto malformed = [&label] { return FormatError("Malformed " + label + " response"); };
  const Json parsed = Json::parse(body, nullptr, false);
  const Json* list = nullptr;
  std::vector<Json> objects;
  if (parsed.is_array()) {
    list = &parsed;
  } else if (parsed.is_object() && parsed.contains("results") && parsed["results"].is_array()) {
    list = &parsed["results"];
  } else if (parsed.is_object() && allowSingleMap) {
    objects.push_back(parsed);
    return objects;
  } else {
    throw malformed();
  }
  for (const Json& element : *list) {
    if (!element.is_object()) throw malformed();
    objects.push_back(element);
  }
  return objects;
}

Json sanitizedMetadata(const Json& metadata) {
  Json copy = metadata.is_object() ? metadata : Json::object();
  copy.erase("uploaded_to_server");
  copy.erase("uploaded_to_server_at");
  return copy;
}

bool isUniqueSetRefusal(const HttpResponse& response) {
  if (response.status != 400) return false;
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_object()) return false;
  const Json& errors = crypto::memberOrNull(body, "non_field_errors");
  if (!errors.is_array()) return false;
  for (const Json& entry : errors) {
    const auto text = crypto::scalarText(entry);
    if (text && text->find("must make a unique set") != std::string::npos) return true;
  }
  return false;
}

void checkUploadAnswer(const Json& answer, const DekWrapRecord& request, std::string_view domain) {
  const Json metadata = crypto::readMetadata(answer, "DEK wrap upload response");
  const std::optional<std::string> answered = readMetadataWrapId(metadata);
  const Json& requested = crypto::memberOrNull(request.metadata, "wrap_id");
  if (!requested.is_null()) {
    if (!requested.is_string() || requested.get<std::string>().empty()) {
      throw FormatError("Malformed requested DEK wrap metadata.wrap_id");
    }
    if (answered != requested.get<std::string>()) throw FormatError("DEK wrap response did not match metadata.wrap_id");
  }
  const std::string label = domain == "workspace" ? "Workspace" : "Personal";
  const auto mismatch = [&label] { return FormatError(label + " DEK wrap upload response did not match request"); };
  if (textOf(answer, "dek_id") != request.dekId) throw mismatch();
  if (textOf(answer, "ciphertext") != KeyWrapRemoteService::normalizeDekCiphertext(request.ciphertext)) throw mismatch();
  if (domain == "workspace") {
    if (textOf(answer, "workspace_id") != request.workspaceId || textOf(answer, "tk_key_id") != request.accessKeyId) {
      throw mismatch();
    }
  } else if (textOf(answer, "umk_key_id") != request.accessKeyId || answer.contains("workspace_id")) {
    throw mismatch();
  }
}

}  // namespace

DekWrapRecord KeyWrapRemoteService::dekWrapFromJson(const Json& value, std::string_view domain) {
  if (!value.is_object()) throw FormatError("DEK wrap record must be a JSON object");
  DekWrapRecord record;
  record.domain = std::string(domain);
  record.dekId = textOf(value, "dek_id").value_or("");
  record.accessKeyId = textOf(value, domain == "workspace" ? "tk_key_id" : "umk_key_id").value_or("");
  record.ciphertext = textOf(value, "ciphertext").value_or("");
  record.userId = textOf(value, "user_id");
  record.workspaceId = textOf(value, "workspace_id");
  record.metadata = crypto::readMetadata(value, "DEK wrap");
  const Json& created = crypto::memberOrNull(value, "created_at");
  if (created.is_string()) record.createdAt = crypto::RecordTime::fromJson(created);
  record.storedWrapId = readMetadataWrapId(record.metadata);
  if (!record.storedWrapId) record.storedWrapId = textOf(value, "wrap_id");
  if (!record.storedWrapId) record.storedWrapId = textOf(value, "id");
  return record;
}

std::string KeyWrapRemoteService::normalizeDekCiphertext(const std::string& ciphertext) {
  const auto first = ciphertext.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos || ciphertext[first] != '{') return ciphertext;
  return crypto::b64UrlNoPad(crypto::asBytes(ciphertext));
}

Json KeyWrapRemoteService::personalDekWrapUploadPayload(const DekWrapRecord& record) {
  Json payload = Json::object();
  payload["dek_id"] = record.dekId;
  payload["umk_key_id"] = record.accessKeyId;
  payload["ciphertext"] = normalizeDekCiphertext(record.ciphertext);
  payload["metadata"] = sanitizedMetadata(record.metadata);
  return payload;
}

bool KeyWrapRemoteService::workspaceDekWrapsEquivalent(const DekWrapRecord& a, const DekWrapRecord& b) {
  return a.domain == "workspace" && b.domain == "workspace" && a.workspaceId && a.workspaceId == b.workspaceId &&
         !a.dekId.empty() && a.dekId == b.dekId && !a.accessKeyId.empty() && a.accessKeyId == b.accessKeyId &&
         !a.wrapId().empty() && a.wrapId() == b.wrapId() &&
         normalizeDekCiphertext(a.ciphertext) == normalizeDekCiphertext(b.ciphertext);
}

Task<std::vector<DekWrapRecord>> KeyWrapRemoteService::fetchDekWraps(std::string path, std::string label,
                                                                     std::string domain,
                                                                     std::optional<std::string> workspaceId,
                                                                     std::optional<std::string> dekId,
                                                                     bool candidates) {
  const HttpResponse response = co_await get(path);
  const bool personal = domain == "personal";
  if (candidates && response.status == 404) co_return std::vector<DekWrapRecord>{};
  if (!isSuccess(response)) {
    if (!candidates) {
      throw KeyWrapRemoteError(std::string(personal ? "Failed to fetch personal DEK wraps: "
                                                    : "Failed to fetch workspace DEK wraps: ") +
                               statusText(response));
    }
    if (personal) {
      log_->trace("[DEK Wrap] Personal fetch failed (" + statusText(response) + ")");
      throw KeyWrapRemoteError("Failed to fetch personal DEK wrap candidates for " + *dekId + ": " +
                               statusText(response));
    }
    log_->trace("[DEK Wrap] Workspace fetch failed (" + statusText(response) + ")");
    throw KeyWrapRemoteError("Failed to fetch workspace DEK wrap candidates for " + *workspaceId + "/" + *dekId +
                             ": " + statusText(response));
  }
  co_await markRemoteBinding();
  std::vector<DekWrapRecord> records;
  for (const Json& object : parseObjectList(response.body, label, candidates)) {
    records.push_back(dekWrapFromJson(object, domain));
  }
  const std::string mismatch = std::string(personal ? "Personal" : "Workspace") + " DEK wrap " +
                               (candidates ? "candidates" : "list") + " did not match request scope";
  for (const auto& record : records) {
    const bool inScope = personal ? !record.workspaceId : record.workspaceId == workspaceId;
    if (!inScope || (dekId && record.dekId != *dekId)) throw FormatError(mismatch);
  }
  co_return records;
}

Task<std::vector<DekWrapRecord>> KeyWrapRemoteService::fetchPersonalDekWrapCandidates(std::string dekId) {
  return fetchDekWraps("/portal/personal-dek-wraps/by-dek/?" + query({{"dek_id", dekId}}),
                       "personal DEK wrap candidates", "personal", std::nullopt, dekId, true);
}

Task<std::optional<DekWrapRecord>> KeyWrapRemoteService::fetchPersonalDekWrap(std::string dekId) {
  const std::vector<DekWrapRecord> candidates = co_await fetchPersonalDekWrapCandidates(dekId);
  if (candidates.empty()) co_return std::nullopt;
  co_return candidates.front();
}

Task<std::vector<DekWrapRecord>> KeyWrapRemoteService::fetchPersonalDekWraps() {
  return fetchDekWraps("/portal/personal-dek-wraps/", "personal DEK wrap list", "personal", std::nullopt,
                       std::nullopt, false);
}

Task<std::vector<DekWrapRecord>> KeyWrapRemoteService::fetchWorkspaceDekWrapCandidates(std::string workspaceId,
                                                                                       std::string dekId) {
  return fetchDekWraps(
      "/portal/workspace-dek-wraps/by-dek/?" + query({{"workspace_id", workspaceId}, {"dek_id", dekId}}),
      "workspace DEK wrap candidates", "workspace", workspaceId, dekId, true);
}

Task<std::optional<DekWrapRecord>> KeyWrapRemoteService::fetchWorkspaceDekWrap(std::string workspaceId,
                                                                              std::string dekId) {
  const std::vector<DekWrapRecord> candidates = co_await fetchWorkspaceDekWrapCandidates(workspaceId, dekId);
  if (candidates.empty()) co_return std::nullopt;
  co_return candidates.front();
}

Task<std::vector<DekWrapRecord>> KeyWrapRemoteService::fetchWorkspaceDekWraps(std::string workspaceId) {
  return fetchDekWraps("/portal/workspace-dek-wraps/?" + query({{"workspace_id", workspaceId}}),
                       "workspace DEK wrap list", "workspace", workspaceId, std::nullopt, false);
}

namespace {

constexpr std::string_view kActivePersonalDek = "active personal DEK";

// A field under two names: both given and different is a conflict.
const Json& aliasedField(const Json& object, std::string_view snake, std::string_view camel) {
  const Json& first = crypto::memberOrNull(object, snake);
  const Json& second = crypto::memberOrNull(object, camel);
  if (!first.is_null() && !second.is_null() && first != second) {
    throw FormatError("Conflicting active DEK response aliases");
  }
  return first.is_null() ? second : first;
}

std::optional<std::string> stringField(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string() || value.get<std::string>().empty()) throw FormatError("Malformed active DEK response field");
  return value.get<std::string>();
}

bool positiveInteger(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

crypto::ActiveDekPointer parsePointer(const std::string& body, bool personal, const std::string& expected) {
  const std::string malformedText =
      personal ? "Malformed active personal DEK response" : "Malformed active workspace DEK response";
  const Json object = Json::parse(body, nullptr, false);
  if (!object.is_object()) throw FormatError(malformedText);
  std::optional<std::string> dekId, scope, owner;
  try {
    dekId = stringField(aliasedField(object, "dek_id", "dekId"));
    scope = stringField(crypto::memberOrNull(object, "scope"));
    owner = personal ? stringField(aliasedField(object, "user_id", "userId"))
                     : stringField(aliasedField(object, "workspace_id", "workspaceId"));
  } catch (const FormatError&) {
    throw FormatError(malformedText);
  }
  const Json& other = personal ? aliasedField(object, "workspace_id", "workspaceId")
                               : aliasedField(object, "user_id", "userId");
  const Json& generation = crypto::memberOrNull(object, "generation");
  const bool ownerFits = personal ? owner && (expected.empty() || *owner == expected) : owner == expected;
  if (!dekId || scope != (personal ? "personal" : "workspace") || !ownerFits || !other.is_null() ||
      !positiveInteger(generation)) {
    throw FormatError(malformedText);
  }
  crypto::ActiveDekPointer pointer;
  pointer.dekId = *dekId;
  pointer.generation = generation.get<std::int64_t>();
  if (!personal) pointer.workspaceId = owner;
  return pointer;
}

}  // namespace

Task<std::optional<crypto::ActiveDekPointer>> KeyWrapRemoteService::fetchActivePersonalDekPointer(
    std::optional<std::string> expectedUserId) {
  const HttpResponse response = co_await get("/portal/personal-dek-wraps/active/");
  if (response.status == 404) co_return std::nullopt;
  if (!isSuccess(response)) throw crypto::PersonalAuthorityLookupFailure(response.status, std::string(kActivePersonalDek));
  co_await markRemoteBinding();
  co_return parsePointer(response.body, true, expectedUserId.value_or(""));
}

Task<std::optional<std::string>> KeyWrapRemoteService::fetchActivePersonalDekId(
    std::optional<std::string> expectedUserId) {
  const auto pointer = co_await fetchActivePersonalDekPointer(std::move(expectedUserId));
  if (!pointer) co_return std::nullopt;
  co_return pointer->dekId;
}

Task<std::optional<crypto::ActiveDekPointer>> KeyWrapRemoteService::fetchActiveWorkspaceDekPointer(
    std::string workspaceId) {
  const std::string path = "/portal/workspace-dek-wraps/active/?" + query({{"workspace_id", workspaceId}});
  const HttpResponse response = co_await get(path);
  if (response.status == 404) co_return std::nullopt;
  if (!isSuccess(response)) {
    throw KeyWrapRemoteError("Failed to fetch active workspace DEK for " + workspaceId + ": " + statusText(response));
  }
  co_await markRemoteBinding();
  co_return parsePointer(response.body, false, workspaceId);
}

Task<std::optional<std::string>> KeyWrapRemoteService::fetchActiveWorkspaceDekId(std::string workspaceId) {
  const auto pointer = co_await fetchActiveWorkspaceDekPointer(std::move(workspaceId));
  if (!pointer) co_return std::nullopt;
  co_return pointer->dekId;
}

Task<bool> KeyWrapRemoteService::serverHoldsSameWrap(DekWrapRecord request) {
  const bool personal = request.domain != "workspace";
  std::vector<DekWrapRecord> candidates;
  try {
    if (personal) {
      candidates = co_await fetchPersonalDekWrapCandidates(request.dekId);
    } else {
      candidates = co_await fetchWorkspaceDekWrapCandidates(*request.workspaceId, request.dekId);
    }
  } catch (const std::exception& e) {
    log_->trace(std::string("[DEK Wrap] Read-back of an existing server record failed: ") + e.what());
    co_return false;
  }
  for (const auto& candidate : candidates) {
    if (personal ? candidate.wrapId() == request.wrapId() && candidate.dekId == request.dekId &&
                       candidate.accessKeyId == request.accessKeyId &&
                       normalizeDekCiphertext(candidate.ciphertext) == normalizeDekCiphertext(request.ciphertext)
                 : workspaceDekWrapsEquivalent(request, candidate)) {
      co_return true;
    }
  }
  co_return false;
}

Task<bool> KeyWrapRemoteService::uploadPersonalDekWrap(DekWrapRecord record) {
  Json payload = personalDekWrapUploadPayload(record);
  const HttpResponse response = co_await post("/portal/personal-dek-wraps/", std::move(payload));
  if (isSuccess(response)) {
    co_await markRemoteBinding();
    const Json answer = Json::parse(response.body, nullptr, false);
    if (!answer.is_object()) throw FormatError("Malformed personal DEK wrap upload response");
    checkUploadAnswer(answer, record, "personal");
    co_return true;
  }
  if (isUniqueSetRefusal(response)) {
    co_await markRemoteBinding();
    // The refusal only says some wrap of this key exists; it counts as ours
    // only when the server's copy is the same wrap.
    const bool same = co_await serverHoldsSameWrap(record);
    log_->trace("[DEK Wrap] Personal wrap already exists on server (dek_id=" + record.dekId + "), " +
                (same ? "treating as uploaded" : "but it is a different record"));
    co_return same;
  }
  log_->trace("[DEK Wrap] Personal upload failed (" + statusText(response) + ")");
  co_return false;
}

Task<WorkspaceDekWrapUploadOutcome> KeyWrapRemoteService::uploadWorkspaceDekWrapWithOutcome(DekWrapRecord record) {
  if (!record.workspaceId || record.workspaceId->empty()) {
    log_->trace("[DEK Wrap] Workspace upload failed: missing workspaceId");
    co_return WorkspaceDekWrapUploadOutcome::failed;
  }
  Json body = Json::object();
  body["workspace_id"] = *record.workspaceId;
  body["dek_id"] = record.dekId;
  body["tk_key_id"] = record.accessKeyId;
  body["ciphertext"] = normalizeDekCiphertext(record.ciphertext);
  body["metadata"] = sanitizedMetadata(record.metadata);
  const HttpResponse response = co_await post("/portal/workspace-dek-wraps/", std::move(body));
  if (isSuccess(response)) {
    co_await markRemoteBinding();
    const Json answer = Json::parse(response.body, nullptr, false);
    if (!answer.is_object()) throw FormatError("Malformed workspace DEK wrap upload response");
    checkUploadAnswer(answer, record, "workspace");
    co_return WorkspaceDekWrapUploadOutcome::uploaded;
  }
  if (response.status == 403) {
    log_->trace("[DEK Wrap] Workspace upload denied (HTTP 403)");
    co_return WorkspaceDekWrapUploadOutcome::authorizationDenied;
  }
  if (isUniqueSetRefusal(response)) {
    co_await markRemoteBinding();
    log_->trace("[DEK Wrap] Workspace upload found an existing server record (workspace_id=" + *record.workspaceId +
                ", dek_id=" + record.dekId + ")");
    const bool same = co_await serverHoldsSameWrap(record);
    co_return same ? WorkspaceDekWrapUploadOutcome::uploaded : WorkspaceDekWrapUploadOutcome::conflictingServerRecord;
  }
  log_->trace("[DEK Wrap] Workspace upload failed (" + statusText(response) + ")");
  co_return WorkspaceDekWrapUploadOutcome::failed;
}

Task<bool> KeyWrapRemoteService::uploadWorkspaceDekWrap(DekWrapRecord record) {
  const WorkspaceDekWrapUploadOutcome outcome = co_await uploadWorkspaceDekWrapWithOutcome(std::move(record));
  co_return outcome == WorkspaceDekWrapUploadOutcome::uploaded;
}

Task<bool> KeyWrapRemoteService::createContentKey(std::string dekId, std::string expectedUserId) {
  Json body = Json::object();
  body["dek_id"] = dekId;
  body["domain"] = "personal";
  const HttpResponse response = co_await post("/portal/content-keys/", std::move(body));
  if (!isSuccess(response)) {
    log_->trace("[ContentKey] Creation failed (" + statusText(response) + ")");
    co_return false;
  }
  co_await markRemoteBinding();
  const Json answer = Json::parse(response.body, nullptr, false);
  if (!answer.is_object()) throw FormatError("Malformed content key response");
  const auto answeredId = answer.contains("dek_id") ? textOf(answer, "dek_id") : textOf(answer, "id");
  const Json* user = &crypto::memberOrNull(answer, "user_id");
  if (user->is_null()) user = &crypto::memberOrNull(answer, "userId");
  const bool accepted = answeredId == dekId && crypto::memberOrNull(answer, "domain") == "personal" &&
                        !answer.contains("workspace_id") && !answer.contains("workspaceId") && user->is_string() &&
                        !user->get<std::string>().empty() && user->get<std::string>() == expectedUserId;
  if (!accepted) throw FormatError("Content key response did not match request scope");
  co_return true;
}

}  // namespace qv
