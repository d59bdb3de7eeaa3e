#include "crdt/store/changeset.h"

namespace qv::crdt {

std::size_t recordCount(const Changeset& changeset) {
  std::size_t count = 0;
  for (const auto& [table, rows] : changeset) count += rows.size();
  return count;
}

}  // namespace qv::crdt
