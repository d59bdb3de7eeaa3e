// PersonalEncryptedHistoryRecord: one private Epoch as the recovery flows
// exchange and compare it: the clear columns of its row, its CRDT stamps and
// its sealed payload, bound to the user's canonical principal. It is private,
// encrypted and outside any workspace by construction, so those are not
// fields; the wire form writes them as constants. An immutable value once
// read; both readers refuse with crypto::FormatError.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::recovery {

inline constexpr char kEncryptedPersonalHistoryRecordContract[] = "encrypted_personal_history_record.v1";
inline constexpr char kMalformedEncryptedPersonalRecord[] = "Malformed encrypted Personal record.";
inline constexpr char kInvalidLocalEncryptedPersonalRecord[] = "Invalid local encrypted Personal record.";

struct PersonalEncryptedHistoryRecord {
  std::string recordId = {};
  std::string canonicalPrincipalId = {};
  std::string ownerAliasId = {};
  std::int64_t start = 0;
  std::optional<std::int64_t> end = {};
  std::optional<std::string> projectKey = {};
  std::optional<std::string> projectKeyCanonical = {};
  bool isDeleted = false;
  std::string hlc = {};
  std::string nodeId = {};
  std::string modified = {};
  std::string encryptedPayload = {};
  // Lower case.
  std::string dekId = {};
  std::string payloadId = {};
  std::optional<bool> isBillable = {};

  // The 19 members of "encrypted_personal_history_record.v1", in order.
  nlohmann::ordered_json toWireJson() const;

  // The strict reader of a server or stored wire document: exactly the 19
  // keys, the expected principal, an owner among `recognizedOwnerAliases`.
  static PersonalEncryptedHistoryRecord fromServerJson(const nlohmann::ordered_json& document,
                                                       const std::string& expectedCanonicalPrincipalId,
                                                       const std::set<std::string>& recognizedOwnerAliases);

  // One `epochs` row as column name to stored value. Flags read as the
  // history checkpoint reads them (any non-zero number is set), so a row the
  // checkpoint counts is never refused here for its flags.
  static PersonalEncryptedHistoryRecord fromLocalRow(const nlohmann::json& row,
                                                     const std::string& canonicalPrincipalId);

  bool operator==(const PersonalEncryptedHistoryRecord&) const = default;
};

// The record's wire document without `contract` and `owner_alias_id`,
// written compactly: what two copies are compared by when their payloads
// cannot both be opened.
std::string comparisonJson(const PersonalEncryptedHistoryRecord& record);

// The JSON text of record_id, canonical_principal_id, start, end,
// project_key, project_key_canonical, is_deleted (from the record), title,
// body, category (from the decrypted Epoch), visibility "private",
// workspace_id null and is_billable, in that order.
std::string semanticComparisonValue(const PersonalEncryptedHistoryRecord& record,
                                    const schema::EpochEntity& decrypted);

}  // namespace qv::recovery
