// PersonalEncryptedHistoryRecord: one Epoch of the personal history that the
// recovery flows exchange with the server, as stored there: times in whole
// seconds, the sealed payload with its data-key id and digest. Also its
// semantic comparison value, the text two copies of a record are compared by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::recovery {

struct PersonalEncryptedHistoryRecord {
  std::string recordId = {};
  std::string canonicalPrincipalId = {};
  std::string ownerAliasId = {};
  std::int64_t start = 0;
  std::optional<std::int64_t> end = {};
  std::optional<std::string> projectKey = {};
  std::optional<std::string> canonicalProjectKey = {};
  bool isDeleted = false;
  std::string encryptedPayload = {};
  std::string dekId = {};
  std::string payloadHash = {};
  std::optional<bool> isBillable = {};
};

// The JSON text of record_id, canonical_principal_id, start, end,
// project_key, project_key_canonical, is_deleted (from the record), title,
// body, category (from the decrypted Epoch), visibility "private",
// workspace_id null and is_billable, in that order.
std::string semanticComparisonValue(const PersonalEncryptedHistoryRecord& record,
                                    const schema::EpochEntity& decrypted);

}  // namespace qv::recovery
