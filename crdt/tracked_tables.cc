#include "crdt/tracked_tables.h"

namespace qv::crdt {

TrackedTables::TrackedTables(std::optional<std::set<std::string, std::less<>>> excluded) {
  if (excluded) excluded_ = std::make_shared<const std::set<std::string, std::less<>>>(std::move(*excluded));
}

bool TrackedTables::tracksTable(std::string_view table, std::optional<std::string_view> schema) const {
  if (!excluded_ || excluded_->empty()) return true;
  if (excluded_->contains(table)) return false;
  if (schema) {
    std::string qualified;
    qualified.reserve(schema->size() + 1 + table.size());
    qualified.append(*schema).append(".").append(table);
    if (excluded_->contains(qualified)) return false;
  }
  return true;
}

}  // namespace qv::crdt
