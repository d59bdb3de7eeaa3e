// The account's UMK key pair records, team-key grants to a recovery
// candidate's key pair, and the account's workspace ids.
#include "base/http/http_message.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/remote/remote_answer.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/json_fields.h"

namespace qv {

using crypto::KeyWrapRecord;
using crypto::TeamRecoveryGrantReceipt;
using crypto::TeamRecoveryGrantResult;
using Json = KeyWrapRemoteService::Json;

namespace {

constexpr char kKeypairsPath[] = "/portal/umk-keypairs/";

std::optional<std::string> textOf(const Json& object, std::string_view key) {
  return crypto::scalarText(crypto::memberOrNull(object, key));
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::vector<Json> KeyWrapRemoteService::parseUmkKeypairRecords(const Json& body) {
  std::vector<Json> records;
  const Json* list = &body;
  if (body.is_object()) {
    const auto results = body.find("results");
    if (results == body.end() || !results->is_array()) return {body};
    list = &*results;
  } else if (!body.is_array()) {
    return records;
  }
  for (const Json& element : *list) {
    if (element.is_object()) records.push_back(element);
  }
  return records;
}

Task<bool> KeyWrapRemoteService::uploadUmkKeypair(Json record, bool quietSensitiveContext) {
  const auto say = [this, quietSensitiveContext](const std::string& line) {
    if (!quietSensitiveContext) log_->trace(line);
  };
  std::exception_ptr failure;
  try {
    const std::string umkKeyId = textOf(record, "umk_key_id").value_or("");
    const HttpResponse response = co_await post(kKeypairsPath, std::move(record));
    if (!isSuccess(response)) {
      say("[UMK Keypair] Upload failed (" + std::to_string(response.status) + ")");
      co_return false;
    }
    co_await markRemoteBinding();
    say("[UMK Keypair] Successfully uploaded keypair for UMK keyId: " + umkKeyId);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  say("[UMK Keypair] Upload failed with exception: " + describeError(failure));
  co_return false;
}

Task<std::optional<Json>> KeyWrapRemoteService::fetchOwnUmkKeypairById(std::string id) {
  try {
    std::string path = kKeypairsPath + encodePathSegment(id) + "/";
    const HttpResponse response = co_await get(std::move(path));
    if (response.status == 404) co_return std::nullopt;
    if (!isSuccess(response)) {
      throw KeyWrapRemoteError("UMK keypair fetch failed: " + std::to_string(response.status));
    }
    co_await markRemoteBinding();
    const Json body = Json::parse(response.body, nullptr, false);
    if (!body.is_object() || textOf(body, "id") != id) throw crypto::FormatError("Malformed UMK keypair response");
    co_return body;
  } catch (...) {
    log_->trace("[UMK Keypair] Exact fetch failed");
    throw;
  }
}

Task<std::optional<Json>> KeyWrapRemoteService::fetchOwnUmkKeypairForUmk(std::string umkKeyId) {
  try {
    const QueryParameters parameters{{"umk_key_id", umkKeyId}};
    std::string path = kKeypairsPath + std::string("?") + query(parameters);
    const HttpResponse response = co_await get(std::move(path));
    if (!isSuccess(response)) co_return std::nullopt;
    co_await markRemoteBinding();
    std::vector<Json> matching;
    for (Json& record : parseUmkKeypairRecords(Json::parse(response.body, nullptr, false))) {
      if (textOf(record, "umk_key_id") == umkKeyId) matching.push_back(std::move(record));
    }
    if (matching.size() > 1) throw crypto::FormatError("Ambiguous UMK keypair response");
    if (matching.empty()) co_return std::nullopt;
    co_return std::move(matching.front());
  } catch (...) {
    log_->trace("[UMK Keypair] Exact UMK lookup failed");
    throw;
  }
}

Task<TeamRecoveryGrantReceipt> KeyWrapRemoteService::grantCandidateUmkKeypairWrap(KeyWrapRecord record) {
  TeamRecoveryGrantReceipt unavailable{TeamRecoveryGrantResult::unavailable, std::nullopt};
  if (record.scope != "tk" || record.wrapType != "umk_keypair" || !present(record.workspaceId) ||
      !present(record.memberUserId)) {
    co_return unavailable;
  }
  Json body = Json::object();
  body["workspace_id"] = *record.workspaceId;
  body["member_user_id"] = *record.memberUserId;
  body["key_id"] = record.keyId;
  body["ciphertext"] = record.ciphertext;
  body["metadata"] = record.metadata;
  const HttpResponse response = co_await post("/portal/tk-wraps/grant-umk-keypair/", std::move(body));
  if (response.status == 403) co_return TeamRecoveryGrantReceipt{TeamRecoveryGrantResult::requiresAdmin, std::nullopt};
  if (!isSuccess(response)) co_return unavailable;
  co_await markRemoteBinding();
  try {
    const Json answer = Json::parse(response.body, nullptr, false);
    if (!answer.is_object()) co_return unavailable;
    KeyWrapRecord granted = recordFromJson(answer, "tk", record.workspaceId);
    const bool same = granted.workspaceId == record.workspaceId && granted.memberUserId == record.memberUserId &&
                      granted.keyId == record.keyId && granted.wrapType == "umk_keypair" &&
                      present(textOf(record.metadata, "umk_key_id")) &&
                      textOf(granted.metadata, "umk_key_id") == textOf(record.metadata, "umk_key_id");
    if (same) co_return TeamRecoveryGrantReceipt{TeamRecoveryGrantResult::verified, std::move(granted)};
  } catch (const std::exception&) {
  }
  co_return unavailable;
}

Task<std::vector<std::string>> KeyWrapRemoteService::fetchWorkspaceIds() {
  std::vector<std::string> ids;
  std::exception_ptr failure;
  try {
    const nlohmann::json user = co_await api_->getCurrentUser();
    co_await markRemoteBinding();
    const auto workspaces = user.is_object() ? user.find("workspaces") : user.end();
    if (workspaces == user.end() || !workspaces->is_array()) co_return ids;
    for (const nlohmann::json& element : *workspaces) {
      if (!element.is_object()) continue;
      const Json workspace = Json::parse(element.dump());
      std::optional<std::string> id;
      for (const char* key : {"workspace_id", "workspaceId", "id"}) {
        const Json& value = crypto::memberOrNull(workspace, key);
        if (value.is_null()) continue;
        id = crypto::scalarText(value);
        break;
      }
      if (present(id)) ids.push_back(*id);
    }
    co_return ids;
  } catch (...) {
    failure = std::current_exception();
  }
  log_->trace("[TK Refresh] Failed to fetch workspace list: " + describeError(failure));
  co_return std::vector<std::string>{};
}

std::function<Task<std::vector<std::string>>()> KeyWrapRemoteService::workspaceIdsFetcher() {
  return [this] { return fetchWorkspaceIds(); };
}

}  // namespace qv
