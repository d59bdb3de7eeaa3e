// PersonalHistoryCheckpoint: the fingerprint of one database's private Epoch
// history, tombstones included: a SHA-256 digest over every private row with
// the row and tombstone counts. Equal rows give equal digests whatever their
// order, the letter case of their data-key ids or blanks around the
// principal, so two steps of a recovery can prove the history unchanged.
// The calculator keeps no state and caches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"

namespace qv::schema {
class Database;
}

namespace qv::recovery {

inline constexpr char kPersonalHistoryCheckpointContract[] = "personal_history_checkpoint.v1";

struct PersonalHistoryCheckpoint {
  std::string digest;
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;

  // {contract, digest, record_count, tombstone_count}.
  nlohmann::ordered_json toJson() const;
  bool operator==(const PersonalHistoryCheckpoint&) const = default;
};

// One `epochs` row as column name to value (null, integer, real, boolean or
// text). Missing members count as absent; members it does not read are
// ignored.
using PersonalHistoryRow = nlohmann::json;

// The calculator's readings of one stored value, for readers that must agree
// with it: whole seconds of an instant, integer or text ("Invalid Personal
// history timestamp."), and a flag where any non-zero number is set
// ("Invalid Personal history flag."); both crypto::FormatError.
std::int64_t personalHistorySecondsOf(const nlohmann::json& value);
bool personalHistoryFlagOf(const nlohmann::json& value);

class PersonalHistoryCheckpointCalculator {
 public:
  // crypto::ArgumentError (canonicalPrincipalId) for a blank principal;
  // crypto::FormatError "Personal history field is missing.", "Invalid
  // Personal history timestamp." or "Invalid Personal history flag.".
  static PersonalHistoryCheckpoint calculateFromRows(const std::string& canonicalPrincipalId,
                                                     const std::vector<PersonalHistoryRow>& rows);

  // Every private row of `database`, soft-deleted ones included, read on the
  // loop and hashed off it.
  static Task<PersonalHistoryCheckpoint> calculate(std::string canonicalPrincipalId, schema::Database& database);

  // The private rows as calculate reads them, ordered by id.
  static Task<std::vector<PersonalHistoryRow>> readPrivateRows(schema::Database& database);
};

}  // namespace qv::recovery
