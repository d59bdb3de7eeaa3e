// Who owns the data of an entry database: the canonical principal ids named in
// its `users` table. Reading never fails; anything that cannot be read gives
// empty evidence, which proves nobody's ownership.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "crdt/query/query_database.h"

namespace qv {

struct LegacyOwnershipEvidence {
  // Trimmed, none blank.
  std::set<std::string> canonicalIds;

  std::vector<std::string> ids() const { return {canonicalIds.begin(), canonicalIds.end()}; }
  friend bool operator==(const LegacyOwnershipEvidence&, const LegacyOwnershipEvidence&) = default;
};

class LegacyOwnershipDetector {
 public:
  // Through the open database's query layer, so soft-deleted users do not
  // count. The database must outlive the task.
  static Task<LegacyOwnershipEvidence> detect(query::QueryDatabase& database);
  // Straight from the file, opened read-only (soft-deleted users count); a
  // missing file is never created.
  static LegacyOwnershipEvidence detectFromSqliteFile(const std::filesystem::path& file);
};

}  // namespace qv
