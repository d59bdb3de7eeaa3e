// Orders the tables of a changeset so that a merge meets every table after
// the tables it depends on (users before epochs before epoch_worklog_syncs,
// users before user_personal_informations). Depth-first: the received order
// stays wherever the dependencies allow, and a dependency missing from the
// changeset imposes nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::schema {

class ChangesetSorter {
 public:
  // The tables this one must follow; none for a table outside the fixed list.
  static std::span<const std::string_view> dependenciesOf(std::string_view table);

  // The given table names (distinct), in merge order.
  static std::vector<std::string> order(const std::vector<std::string>& tables);

  // A changeset with the same tables and row lists, in merge order. Works on
  // any sequence of (table name, rows) pairs.
  template <class Changeset>
  static Changeset sort(Changeset changeset);
};

template <class Changeset>
Changeset ChangesetSorter::sort(Changeset changeset) {
  if (changeset.empty()) return changeset;
  std::vector<std::string> names;
  names.reserve(changeset.size());
  for (const auto& [name, rows] : changeset) names.emplace_back(name);
  Changeset sorted;
  for (const std::string& name : order(names)) {
    for (auto& entry : changeset) {
      if (entry.first == name) {
        sorted.emplace_back(std::move(entry));
        break;
      }
    }
  }
  return sorted;
}

}  // namespace qv::schema
