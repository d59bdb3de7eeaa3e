// The data-key wraps document ("epoch_dek_wraps_v1"): personal wraps by wrap
// id under "personal", workspace wraps by workspace and wrap id under
// "workspace", each with the metadata that drives its publication.
#include <set>

#include "base/time/iso8601.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {

using crypto::DekWrapRecord;
using json = nlohmann::ordered_json;

namespace {

constexpr char kPersonal[] = "personal";
constexpr char kWorkspace[] = "workspace";

json& objectMemberRef(json& document, const std::string& name) {
  json& member = document[name];
  if (!member.is_object()) member = json::object();
  return member;
}

std::optional<DekWrapRecord> parsedDekWrap(const json& value) {
  if (!value.is_object()) return std::nullopt;
  try {
    return DekWrapRecord::fromJson(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An older document may hold the same wrap under another entry key: its
// metadata members the new entry lacks are kept, the old entry goes.
void removeDuplicateDekWrapEntries(json& collection, const std::string& wrapId, json& newEntry) {
  json& metadata = newEntry["metadata"];
  for (auto entry = collection.begin(); entry != collection.end();) {
    const std::optional<DekWrapRecord> old = entry.key() != wrapId ? parsedDekWrap(entry.value()) : std::nullopt;
    if (!old || old->wrapId() != wrapId) {
      ++entry;
      continue;
    }
    for (const auto& [name, value] : old->metadata.items()) {
      if (!metadata.contains(name)) metadata[name] = value;
    }
    entry = collection.erase(entry);
  }
}

// The member object a domain's wraps live in; none for a workspace wrap
// without its workspace.
json* dekWrapCollection(json& document, bool personal, const std::optional<std::string>& workspaceId) {
  if (personal) return &objectMemberRef(document, kPersonal);
  if (!nonEmpty(workspaceId)) return nullptr;
  return &objectMemberRef(objectMemberRef(document, kWorkspace), *workspaceId);
}

bool matchesId(const std::string& entryKey, const json& value, const std::string& id) {
  if (entryKey == id) return true;
  const std::optional<DekWrapRecord> record = parsedDekWrap(value);
  return record && (record->wrapId() == id || record->dekId == id);
}

}  // namespace

Task<void> EpochKeyManager::storeDekWrap(DekWrapRecord record, DekWrapStoreOptions options) {
  const bool personal = record.domain == kPersonal;
  SerialGate::Guard guard = co_await documents_.lock(kDekWrapsKey);
  json document = co_await documents_.readOrEmpty(kDekWrapsKey);

  json entry = record.toJson();
  entry["ciphertext"] = crypto::keyManagerNormalizeDekCiphertext(record.ciphertext);
  entry["metadata"] = record.metadata.is_object() ? record.metadata : json::object();
  const std::string wrapId = record.wrapId();
  json* collection = dekWrapCollection(document, personal, record.workspaceId);
  if (!collection) co_return;
  removeDuplicateDekWrapEntries(*collection, wrapId, entry);
  json& metadata = entry["metadata"];
  if (options.uploadedToServer) {
    metadata["uploaded_to_server"] = *options.uploadedToServer;
  } else if (!metadata.contains("uploaded_to_server")) {
    metadata["uploaded_to_server"] = false;
  }
  (*collection)[wrapId] = std::move(entry);

  if (personal) co_await assertPersonalDekMutationAllowed(options.binding);
  co_await documents_.write(kDekWrapsKey, document);
  if (personal) {
    ++personalDekWrapGeneration_;
    personalDekNegativeCache_.erase(record.dekId);
  }
}

Task<std::vector<DekWrapRecord>> EpochKeyManager::getStoredDekWraps(std::string dekId, std::string domain,
                                                                    std::optional<std::string> workspaceId) {
  std::vector<DekWrapRecord> found;
  try {
    const std::optional<json> document = co_await documents_.read(kDekWrapsKey);
    if (!document) co_return found;
    json collection = json::object();
    if (domain == kPersonal) {
      collection = document->value(kPersonal, json::object());
    } else {
      if (!nonEmpty(workspaceId)) co_return found;
      collection = document->value(kWorkspace, json::object()).value(*workspaceId, json::object());
    }
    std::set<std::string> seen;
    for (const json& value : collection) {
      const std::optional<DekWrapRecord> record = parsedDekWrap(value);
      if (!record || record->dekId != dekId || record->domain != domain) continue;
      if (domain != kPersonal && nonEmpty(record->workspaceId) && record->workspaceId != workspaceId) continue;
      if (seen.insert(record->wrapId()).second) found.push_back(*record);
    }
  } catch (const nlohmann::json::exception& error) {
    // Only a document of an unexpected shape lists nothing. A document that
    // cannot be read, or a keyring that is locked or whose unlock was
    // cancelled, is not "no wraps": the caller would remember the key as
    // missing, or generate a new one over it.
    trace(std::string("Failed to load stored DEK wraps: ") + error.what());
    found.clear();
  }
  co_return found;
}

Task<std::optional<DekWrapRecord>> EpochKeyManager::getStoredDekWrap(std::string dekId) {
  std::vector<DekWrapRecord> wraps = co_await getStoredDekWraps(std::move(dekId), kPersonal);
  if (wraps.empty()) co_return std::nullopt;
  co_return std::move(wraps.front());
}

Task<std::vector<DekWrapRecord>> EpochKeyManager::getStoredPersonalDekWraps(std::string dekId) {
  return getStoredDekWraps(std::move(dekId), kPersonal);
}

Task<void> EpochKeyManager::updateDekWrapMetadata(std::string id, std::string domain, DekWrapMetadataUpdate update) {
  const bool personal = domain == kPersonal;
  SerialGate::Guard guard = co_await documents_.lock(kDekWrapsKey);
  json document = co_await documents_.readOrEmpty(kDekWrapsKey);
  json* collection = dekWrapCollection(document, personal, update.workspaceId);
  if (!collection) co_return;
  bool matched = false;
  for (auto entry = collection->begin(); entry != collection->end() && !matched; ++entry) {
    if (!entry.value().is_object() || !matchesId(entry.key(), entry.value(), id)) continue;
    json& metadata = objectMemberRef(entry.value(), "metadata");
    if (update.uploadedToServer) metadata["uploaded_to_server"] = *update.uploadedToServer;
    if (update.uploadedToServerAt) metadata["uploaded_to_server_at"] = formatIso8601Utc(*update.uploadedToServerAt);
    if (update.lastUploadAttemptId) metadata["last_upload_attempt_id"] = *update.lastUploadAttemptId;
    for (const auto& [name, value] : update.extraMetadata.items()) metadata[name] = value;
    matched = true;
  }
  if (!matched) co_return;
  if (personal) {
    PersonalMutationBinding binding{.expectedUmkKeyId = update.setupUmkKeyId,
                                    .setupRequestId = update.setupRequestId,
                                    .setupDekId = update.setupDekId};
    co_await assertPersonalDekMutationAllowed(std::move(binding));
  }
  co_await documents_.write(kDekWrapsKey, document);
}

Task<void> EpochKeyManager::markDekWrapUploadedToServer(std::string id, std::string domain,
                                                        DekWrapMetadataUpdate binding) {
  binding.uploadedToServer = true;
  binding.uploadedToServerAt = clock_.now();
  binding.extraMetadata = json::object();
  co_await updateDekWrapMetadata(std::move(id), std::move(domain), std::move(binding));
}

Task<void> EpochKeyManager::markWorkspaceDekWrapConflict(std::string id, std::string workspaceId) {
  DekWrapMetadataUpdate update{.uploadedToServer = false, .workspaceId = std::move(workspaceId)};
  update.extraMetadata = {
      {"upload_state", "blocked_conflict"}, {"blocked_at", nowUtcText()}, {"blocked_status_code", 400}};
  co_await updateDekWrapMetadata(std::move(id), kWorkspace, std::move(update));
}

Task<void> EpochKeyManager::markWorkspaceDekWrapBlocked(std::string id, std::string workspaceId) {
  DekWrapMetadataUpdate update{.uploadedToServer = false, .workspaceId = std::move(workspaceId)};
  update.extraMetadata = {
      {"upload_state", "blocked_authorization"}, {"blocked_at", nowUtcText()}, {"blocked_status_code", 403}};
  co_await updateDekWrapMetadata(std::move(id), kWorkspace, std::move(update));
}

Task<void> EpochKeyManager::markWorkspaceDekWrapReconciled(std::string id, std::string workspaceId) {
  const Instant now = clock_.now();
  DekWrapMetadataUpdate update{
      .uploadedToServer = true, .uploadedToServerAt = now, .workspaceId = std::move(workspaceId)};
  update.extraMetadata = {{"upload_state", "reconciled"}, {"reconciled_at", formatIso8601Utc(now)}};
  co_await updateDekWrapMetadata(std::move(id), kWorkspace, std::move(update));
}

Task<void> EpochKeyManager::markPersonalDekWrapSuperseded(std::string id) {
  DekWrapMetadataUpdate update;
  update.extraMetadata = {{"upload_state", "superseded_by_account_authority"}, {"superseded_at", nowUtcText()}};
  co_await updateDekWrapMetadata(std::move(id), kPersonal, std::move(update));
}

Task<int> EpochKeyManager::requeueBlockedWorkspaceDekWrapsAfterAuthentication() {
  int count = 0;
  try {
    SerialGate::Guard guard = co_await documents_.lock(kDekWrapsKey);
    std::optional<json> document = co_await documents_.read(kDekWrapsKey);
    if (!document) co_return 0;
    const std::string now = nowUtcText();
    json& workspaces = objectMemberRef(*document, kWorkspace);
    for (json& wraps : workspaces) {
      if (!wraps.is_object()) continue;
      for (json& entry : wraps) {
        if (!entry.is_object() || !entry.contains("metadata") || !entry["metadata"].is_object()) continue;
        json& metadata = entry["metadata"];
        if (metadata.value("upload_state", json()) != "blocked_authorization") continue;
        metadata["upload_state"] = "pending";
        metadata["retry_requested_at"] = now;
        ++count;
      }
    }
    if (count > 0) co_await documents_.write(kDekWrapsKey, *document);
  } catch (const std::exception&) {
    trace("Failed to requeue blocked workspace DEK wraps");
    count = 0;
  }
  co_return count;
}

}  // namespace qv::keys
