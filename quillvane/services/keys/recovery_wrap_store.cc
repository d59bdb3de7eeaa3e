#include "quillvane/services/keys/recovery_wrap_store.h"

#include "base/ids/uuid.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/records/access_method_target_status.h"

namespace qv::keys {
namespace {

using crypto::StateError;
using json = nlohmann::ordered_json;

// Maps compared by key, whatever order they were written in.
bool sameByKey(const json& a, const json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

json emptyStore() {
  json store;
  store["version"] = 2;
  store["umk"] = json::object();
  store["tk"] = json::object();
  store["legacy_unclassified"] = json::array();
  return store;
}

json legacyEntry(const std::string& reason, json record) {
  json entry;
  entry["reason"] = reason;
  entry["record"] = std::move(record);
  return entry;
}

json storedValue(const json& value) {
  json record;
  record["stored_value"] = value;
  return record;
}

bool targetStatusesValid(const json& statuses) {
  if (!statuses.is_object()) return false;
  for (const auto& [target, status] : statuses.items()) {
    if (!crypto::AccessMethodTargetStatus::fromJson(status)) return false;
  }
  return true;
}

bool recordValid(const std::string& key, const json& value, const std::string& scope,
                 const std::optional<std::string>& workspaceId) {
  if (!value.is_object()) return false;
  crypto::KeyWrapRecord record;
  try {
    record = crypto::KeyWrapRecord::fromJson(value);
  } catch (const std::exception&) {
    return false;
  }
  if (record.wrapId != key || !isUuid(record.wrapId)) return false;
  if (record.keyId.empty() || record.ciphertext.empty()) return false;
  if (record.scope != scope || !isRecoveryWrapType(record.wrapType)) return false;
  const auto metadata = value.find("metadata");
  if (metadata == value.end() || !metadata->is_object()) return false;
  const auto statuses = value.find("target_statuses");
  if (statuses == value.end() || !targetStatusesValid(*statuses)) return false;
  return scope == "umk" || record.workspaceId == workspaceId;
}

void validateCollection(const json& collection, const std::string& scope,
                        const std::optional<std::string>& workspaceId) {
  for (const auto& [key, value] : collection.items()) {
    if (!recordValid(key, value, scope, workspaceId)) throw StateError("Recovery wrap store record is malformed");
  }
}

crypto::AccessMethodTargetStatuses localOnlyStatuses(const Clock& clock) {
  const crypto::AccessMethodTargetStatus localOnly{crypto::AccessMethodTargetState::localOnly,
                                                   crypto::RecordTime::utcAt(clock.now()), std::nullopt};
  return {{"http", localOnly}, {"filesystem", localOnly}};
}

void migrateLegacyWrapMap(const json& legacyCollection, json& collection, json& legacy, const Clock& clock) {
  for (const auto& [key, value] : legacyCollection.items()) {
    std::optional<crypto::KeyWrapRecord> record;
    if (value.is_object()) {
      try {
        record = crypto::KeyWrapRecord::fromJson(value);
      } catch (const std::exception&) {
      }
    }
    if (!record) {
      legacy.push_back(legacyEntry("malformed_legacy_record", value.is_object() ? value : storedValue(value)));
      continue;
    }
    const std::optional<std::string> bound = envelopeCryptographicWrapId(record->ciphertext);
    if (!isUuid(record->wrapId) || record->keyId.empty() || !isRecoveryWrapType(record->wrapType) ||
        bound != record->wrapId) {
      legacy.push_back(legacyEntry("cryptographic_wrap_id_unproven", value));
      continue;
    }
    putRecoveryWrap(collection, record->copyWith(localOnlyStatuses(clock)));
  }
}

}  // namespace

bool isRecoveryWrapType(std::string_view wrapType) {
  return wrapType == "recovery" || wrapType == "recovery_password";
}

void setRecoveryWrapTargetStatus(json& record, const std::string& target,
                                 const crypto::AccessMethodTargetStatus& status,
                                 const std::optional<std::string>& apiRowId) {
  json& statuses = record["target_statuses"];
  if (!statuses.is_object()) statuses = json::object();
  statuses[target] = status.toJson();
  if (apiRowId) record["api_row_id"] = *apiRowId;
}

std::optional<std::string> envelopeCryptographicWrapId(std::string_view ciphertext) {
  try {
    const std::size_t first = ciphertext.find_first_not_of(" \t\r\n");
    std::string text;
    if (first != std::string_view::npos && ciphertext[first] == '{') {
      text = std::string(ciphertext);
    } else {
      text = crypto::asText(crypto::decodeB64(ciphertext));
    }
    const json envelope = json::parse(text, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) return std::nullopt;
    const auto kek = envelope.find("kek");
    if (kek == envelope.end() || !kek->is_object()) return std::nullopt;
    const auto wrapId = kek->find("wrap_id");
    if (wrapId == kek->end() || !wrapId->is_string() || wrapId->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return wrapId->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void validateRecoveryWrapStore(const json& store) {
  const auto umk = store.find("umk");
  const auto tk = store.find("tk");
  const auto legacy = store.find("legacy_unclassified");
  if (umk == store.end() || !umk->is_object() || tk == store.end() || !tk->is_object() || legacy == store.end() ||
      !legacy->is_array()) {
    throw StateError("Recovery wrap store structure is malformed");
  }
  validateCollection(*umk, "umk", std::nullopt);
  for (const auto& [workspaceId, collection] : tk->items()) {
    if (!collection.is_object()) throw StateError("Recovery wrap store workspace is malformed");
    validateCollection(collection, "tk", workspaceId);
  }
  for (const json& entry : *legacy) {
    const bool valid = entry.is_object() && entry.contains("reason") && !entry["reason"].is_null() &&
                       entry.contains("record") && entry["record"].is_object();
    if (!valid) throw StateError("Recovery wrap legacy collection is malformed");
  }
}

json migrateLegacyRecoveryWrapStore(const std::optional<std::string>& legacyText, const Clock& clock) {
  json store = emptyStore();
  if (!legacyText) return store;
  const json legacy = json::parse(*legacyText, nullptr, false);
  if (legacy.is_discarded()) {
    store["legacy_unclassified"].push_back(legacyEntry("malformed_legacy_store", storedValue(*legacyText)));
    return store;
  }
  if (!legacy.is_object()) return store;
  json& unclassified = store["legacy_unclassified"];
  const auto umk = legacy.find("umk");
  if (umk != legacy.end() && !umk->is_object()) {
    unclassified.push_back(legacyEntry("malformed_legacy_umk_collection", storedValue(*umk)));
  }
  if (umk != legacy.end() && umk->is_object()) migrateLegacyWrapMap(*umk, store["umk"], unclassified, clock);
  const auto tk = legacy.find("tk");
  if (tk != legacy.end() && !tk->is_object()) {
    unclassified.push_back(legacyEntry("malformed_legacy_tk_collection", storedValue(*tk)));
  }
  if (tk != legacy.end() && tk->is_object()) {
    for (const auto& [workspaceId, value] : tk->items()) {
      if (!value.is_object()) {
        json record;
        record["workspace_id"] = workspaceId;
        record["stored_value"] = value;
        unclassified.push_back(legacyEntry("malformed_legacy_workspace", std::move(record)));
        continue;
      }
      json collection = json::object();
      migrateLegacyWrapMap(value, collection, unclassified, clock);
      if (!collection.empty()) store["tk"][workspaceId] = std::move(collection);
    }
  }
  return store;
}

Task<json> readRecoveryWrapStore(KeyDocuments& documents, const Clock& clock) {
  const std::optional<std::string> text = co_await documents.readText(kRecoveryWrapsKey);
  if (!text) {
    const std::optional<std::string> legacy = co_await documents.readText(kLegacyRecoveryWrapsKey);
    co_return migrateLegacyRecoveryWrapStore(legacy, clock);
  }
  json store = json::parse(*text, nullptr, false);
  if (store.is_discarded() || !store.is_object()) throw StateError("Recovery wrap store is malformed");
  const auto version = store.find("version");
  if (version == store.end() || !version->is_number_integer() || version->get<std::int64_t>() != 2) {
    throw StateError("Recovery wrap store version is unsupported");
  }
  if (!store.contains("tk")) {
    const bool threeMemberLayout = store.size() == 3 && store.contains("umk") && store["umk"].is_object() &&
                                   store.contains("legacy_unclassified") && store["legacy_unclassified"].is_array();
    if (!threeMemberLayout) throw StateError("Recovery wrap store structure is malformed");
    store["tk"] = json::object();
  }
  validateRecoveryWrapStore(store);
  co_return store;
}

Task<void> writeRecoveryWrapStore(KeyDocuments& documents, const json& store) {
  return documents.write(kRecoveryWrapsKey, store);
}

void putRecoveryWrap(json& collection, const crypto::KeyWrapRecord& record) {
  if (!isUuid(record.wrapId)) throw crypto::ArgumentError("Recovery wrap requires a valid UUID wrap_id");
  const auto stored = collection.find(record.wrapId);
  if (stored == collection.end() || !stored->is_object()) {
    collection[record.wrapId] = record.toJson();
    return;
  }
  const crypto::KeyWrapRecord existing = crypto::KeyWrapRecord::fromJson(*stored);
  const bool sameMaterial = existing.keyId == record.keyId && existing.scope == record.scope &&
                            existing.wrapType == record.wrapType && existing.ciphertext == record.ciphertext &&
                            existing.workspaceId == record.workspaceId &&
                            existing.memberUserId == record.memberUserId && existing.userId == record.userId &&
                            sameByKey(existing.metadata, record.metadata);
  if (!sameMaterial) throw StateError("Recovery wrap_id " + record.wrapId + " is bound to different material");
  crypto::AccessMethodTargetStatuses statuses = existing.targetStatuses;
  for (const auto& [target, status] : record.targetStatuses) statuses[target] = status;
  crypto::KeyWrapRecord merged =
      record.copyWith(std::move(statuses), record.apiRowId ? record.apiRowId : existing.apiRowId);
  collection[record.wrapId] = merged.toJson();
}

}  // namespace qv::keys
