#include "quillvane/services/recovery/personal_encrypted_history_record.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<const char*, 19> kWireKeys = {
    "contract", "record_id",  "canonical_principal_id", "owner_alias_id", "start",   "end",
    "project_key", "project_key_canonical", "is_deleted", "hlc", "node_id", "modified", "is_encrypted",
    "encrypted_payload", "dek_id", "payload_id", "visibility", "workspace_id", "is_billable"};

template <class T>
OJson orNull(const std::optional<T>& value) {
  return value ? OJson(*value) : OJson(nullptr);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

[[noreturn]] void malformed() { throw crypto::FormatError(kMalformedEncryptedPersonalRecord); }
[[noreturn]] void invalidLocal() { throw crypto::FormatError(kInvalidLocalEncryptedPersonalRecord); }

bool hasExactlyWireKeys(const OJson& document) {
  if (!document.is_object() || document.size() != kWireKeys.size()) return false;
  return std::all_of(kWireKeys.begin(), kWireKeys.end(), [&](const char* key) { return document.contains(key); });
}

// An integer, never a real.
bool isInteger(const OJson& value) { return value.is_number_integer(); }

std::string nonEmptyText(const OJson& document, const char* key) {
  const OJson& value = document.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) malformed();
  return value.get<std::string>();
}

std::optional<std::string> nullOrText(const OJson& document, const char* key) {
  const OJson& value = document.at(key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) malformed();
  return value.get<std::string>();
}

// --- Local rows

const nlohmann::json* presentColumn(const nlohmann::json& row, const char* column) {
  const auto found = row.find(column);
  if (found == row.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string textFormOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string requiredLocalText(const nlohmann::json& row, const char* column) {
  const nlohmann::json* value = presentColumn(row, column);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) invalidLocal();
  return value->get<std::string>();
}

std::optional<std::string> optionalLocalText(const nlohmann::json& row, const char* column) {
  const nlohmann::json* value = presentColumn(row, column);
  if (!value) return std::nullopt;
  return textFormOf(*value);
}

bool localFlag(const nlohmann::json& row, const char* column) {
  const nlohmann::json* value = presentColumn(row, column);
  if (!value) return false;
  try {
    return personalHistoryFlagOf(*value);
  } catch (const crypto::FormatError&) {
    invalidLocal();
  }
}

std::int64_t localSeconds(const nlohmann::json& value) {
  try {
    return personalHistorySecondsOf(value);
  } catch (const crypto::FormatError&) {
    invalidLocal();
  }
}

}  // namespace

OJson PersonalEncryptedHistoryRecord::toWireJson() const {
  OJson wire = OJson::object();
  wire["contract"] = kEncryptedPersonalHistoryRecordContract;
  wire["record_id"] = recordId;
  wire["canonical_principal_id"] = canonicalPrincipalId;
  wire["owner_alias_id"] = ownerAliasId;
  wire["start"] = start;
  wire["end"] = orNull(end);
  wire["project_key"] = orNull(projectKey);
  wire["project_key_canonical"] = orNull(projectKeyCanonical);
  wire["is_deleted"] = isDeleted;
  wire["hlc"] = hlc;
  wire["node_id"] = nodeId;
  wire["modified"] = modified;
  wire["is_encrypted"] = true;
  wire["encrypted_payload"] = encryptedPayload;
  wire["dek_id"] = dekId;
  wire["payload_id"] = payloadId;
  wire["visibility"] = "private";
  wire["workspace_id"] = nullptr;
  wire["is_billable"] = orNull(isBillable);
  return wire;
}

PersonalEncryptedHistoryRecord PersonalEncryptedHistoryRecord::fromServerJson(
    const OJson& document, const std::string& expectedCanonicalPrincipalId,
    const std::set<std::string>& recognizedOwnerAliases) {
  if (!hasExactlyWireKeys(document)) malformed();
  if (document["contract"] != kEncryptedPersonalHistoryRecordContract) malformed();
  if (document["canonical_principal_id"] != expectedCanonicalPrincipalId) malformed();
  const OJson& owner = document["owner_alias_id"];
  if (!owner.is_string() || !recognizedOwnerAliases.contains(owner.get<std::string>())) malformed();
  if (!isInteger(document["start"])) malformed();
  if (!document["end"].is_null() && !isInteger(document["end"])) malformed();
  PersonalEncryptedHistoryRecord record;
  record.projectKey = nullOrText(document, "project_key");
  record.projectKeyCanonical = nullOrText(document, "project_key_canonical");
  if (!document["is_deleted"].is_boolean() || document["is_encrypted"] != true || document["visibility"] != "private" ||
      !document["workspace_id"].is_null()) {
    malformed();
  }
  const OJson& billable = document["is_billable"];
  if (!billable.is_null() && !billable.is_boolean()) malformed();
  record.recordId = nonEmptyText(document, "record_id");
  record.dekId = lowered(nonEmptyText(document, "dek_id"));
  record.hlc = nonEmptyText(document, "hlc");
  record.nodeId = nonEmptyText(document, "node_id");
  record.modified = nonEmptyText(document, "modified");
  record.encryptedPayload = nonEmptyText(document, "encrypted_payload");
  record.payloadId = nonEmptyText(document, "payload_id");
  if (!isRecoveryUuidText(record.dekId)) malformed();
  record.canonicalPrincipalId = expectedCanonicalPrincipalId;
  record.ownerAliasId = owner.get<std::string>();
  record.start = document["start"].get<std::int64_t>();
  if (!document["end"].is_null()) record.end = document["end"].get<std::int64_t>();
  record.isDeleted = document["is_deleted"].get<bool>();
  if (!billable.is_null()) record.isBillable = billable.get<bool>();
  return record;
}

PersonalEncryptedHistoryRecord PersonalEncryptedHistoryRecord::fromLocalRow(const nlohmann::json& row,
                                                                            const std::string& canonicalPrincipalId) {
  if (!row.is_object()) invalidLocal();
  const std::optional<std::string> visibility = optionalLocalText(row, "visibility");
  const std::optional<std::string> workspace = optionalLocalText(row, "workspace_id");
  const bool encrypted = localFlag(row, "is_encrypted");
  const nlohmann::json* dek = presentColumn(row, "dek_id");
  const std::string dekId = dek && dek->is_string() ? lowered(dek->get<std::string>()) : std::string();
  if (visibility != "private" || (workspace && !workspace->empty()) || !encrypted || dekId.empty() ||
      !isRecoveryUuidText(dekId)) {
    invalidLocal();
  }
  PersonalEncryptedHistoryRecord record;
  record.recordId = requiredLocalText(row, "id");
  record.canonicalPrincipalId = canonicalPrincipalId;
  record.ownerAliasId = requiredLocalText(row, "user_id");
  const nlohmann::json* start = presentColumn(row, "start");
  if (!start) invalidLocal();
  record.start = localSeconds(*start);
  if (const nlohmann::json* end = presentColumn(row, "end")) record.end = localSeconds(*end);
  record.projectKey = optionalLocalText(row, "project_key");
  record.projectKeyCanonical = optionalLocalText(row, "project_key_canonical");
  record.isDeleted = localFlag(row, "is_deleted");
  record.hlc = requiredLocalText(row, "hlc");
  record.nodeId = requiredLocalText(row, "node_id");
  record.modified = requiredLocalText(row, "modified");
  record.encryptedPayload = requiredLocalText(row, "encrypted_payload");
  record.dekId = dekId;
  record.payloadId = requiredLocalText(row, "payload_hash");
  if (presentColumn(row, "is_billable")) record.isBillable = localFlag(row, "is_billable");
  return record;
}

std::string comparisonJson(const PersonalEncryptedHistoryRecord& record) {
  OJson wire = record.toWireJson();
  wire.erase("contract");
  wire.erase("owner_alias_id");
  return wire.dump();
}

std::string semanticComparisonValue(const PersonalEncryptedHistoryRecord& record,
                                    const schema::EpochEntity& decrypted) {
  OJson value = OJson::object();
  value["record_id"] = record.recordId;
  value["canonical_principal_id"] = record.canonicalPrincipalId;
  value["start"] = record.start;
  value["end"] = orNull(record.end);
  value["project_key"] = orNull(record.projectKey);
  value["project_key_canonical"] = orNull(record.projectKeyCanonical);
  value["is_deleted"] = record.isDeleted;
  value["title"] = decrypted.title;
  value["body"] = decrypted.body;
  value["category"] = decrypted.category;
  value["visibility"] = "private";
  value["workspace_id"] = nullptr;
  value["is_billable"] = orNull(record.isBillable);
  return value.dump();
}

}  // namespace qv::recovery
