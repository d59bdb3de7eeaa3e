// Which tables the CRDT layer tracks: every table but the excluded ones. The
// excluded set is fixed when the store opens; copies share it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::crdt {

class TrackedTables {
 public:
  // Every table is tracked.
  TrackedTables() = default;
  // Absent or empty: every table is tracked.
  explicit TrackedTables(std::optional<std::set<std::string, std::less<>>> excluded);

  // False when the excluded set holds the bare name or, with a schema, the
  // text "schema.table" (exact, case-sensitive); true otherwise.
  bool tracksTable(std::string_view table,
                   std::optional<std::string_view> schema = std::nullopt) const;

  // The excluded set as given, or nothing when none was given.
  const std::set<std::string, std::less<>>* excluded() const { return excluded_.get(); }

 private:
  std::shared_ptr<const std::set<std::string, std::less<>>> excluded_;
};

}  // namespace qv::crdt
