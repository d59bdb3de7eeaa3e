// A profile's private history as the server's copy of it would read: the
// wire form of each private row of an entry database, for tests that stand
// in for the server side of a recovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/sqlite/connection.h"

namespace qv::test {

inline sqlite::Connection readOnlyConnection(const std::filesystem::path& file) {
  sqlite::OpenOptions options;
  options.mode = sqlite::OpenOptions::Mode::readOnly;
  return sqlite::Connection::open(file, options);
}

inline std::string textOfValue(const sql::Value& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : std::string();
}

inline nlohmann::ordered_json jsonOfValue(const sql::Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  if (const auto* t = std::get_if<std::string>(&value)) return *t;
  return nullptr;
}

// Every private row of `database`, owned by `principal`; the owners' alias
// ids are added to `aliases`.
inline std::vector<nlohmann::ordered_json> privateHistoryWireRecords(const std::filesystem::path& database,
                                                                     const std::string& principal,
                                                                     std::set<std::string>& aliases) {
  using OJson = nlohmann::ordered_json;
  std::vector<OJson> records;
  for (const sqlite::Row& row : readOnlyConnection(database).query(
           "SELECT id, start, \"end\", project_key, project_key_canonical, user_id, is_deleted, hlc, node_id, "
           "modified, encrypted_payload, dek_id, payload_hash, is_billable FROM epochs WHERE visibility = 'private' "
           "ORDER BY id")) {
    const auto& v = row.values();
    aliases.insert(textOfValue(v[5]));
    const OJson billable = jsonOfValue(v[13]);
    records.push_back({{"contract", "encrypted_personal_history_record.v1"},
                       {"record_id", textOfValue(v[0])},
                       {"canonical_principal_id", principal},
                       {"owner_alias_id", textOfValue(v[5])},
                       {"start", jsonOfValue(v[1])},
                       {"end", jsonOfValue(v[2])},
                       {"project_key", jsonOfValue(v[3])},
                       {"project_key_canonical", jsonOfValue(v[4])},
                       {"is_deleted", jsonOfValue(v[6]) == 1},
                       {"hlc", textOfValue(v[7])},
                       {"node_id", textOfValue(v[8])},
                       {"modified", textOfValue(v[9])},
                       {"is_encrypted", true},
                       {"encrypted_payload", textOfValue(v[10])},
                       {"dek_id", textOfValue(v[11])},
                       {"payload_id", textOfValue(v[12])},
                       {"visibility", "private"},
                       {"workspace_id", nullptr},
                       {"is_billable", billable.is_null() ? OJson() : OJson(billable == 1)}});
  }
  return records;
}

}  // namespace qv::test
