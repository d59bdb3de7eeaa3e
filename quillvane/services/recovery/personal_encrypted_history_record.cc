#include "quillvane/services/recovery/personal_encrypted_history_record.h"

#include <nlohmann/json.hpp>

namespace qv::recovery {
namespace {

template <class T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string semanticComparisonValue(const PersonalEncryptedHistoryRecord& record,
                                    const schema::EpochEntity& decrypted) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["record_id"] = record.recordId;
  value["canonical_principal_id"] = record.canonicalPrincipalId;
  value["start"] = record.start;
  value["end"] = orNull(record.end);
  value["project_key"] = orNull(record.projectKey);
  value["project_key_canonical"] = orNull(record.canonicalProjectKey);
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
