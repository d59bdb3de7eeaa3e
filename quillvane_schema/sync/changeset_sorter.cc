#include "quillvane_schema/sync/changeset_sorter.h"

#include <algorithm>
#include <array>
#include <set>

namespace qv::schema {

namespace {

struct Dependency {
  std::string_view table;
  std::array<std::string_view, 1> dependsOn;
};

constexpr std::array<Dependency, 3> kDependencies = {{
    {"user_personal_informations", {"users"}},
    {"epochs", {"users"}},
    {"epoch_worklog_syncs", {"epochs"}},
}};

class Visit {
 public:
  explicit Visit(const std::vector<std::string>& tables) : tables_(tables) {}

  std::vector<std::string> run() {
    for (const std::string& table : tables_) visit(table);
    return std::move(order_);
  }

 private:
  void visit(const std::string& table) {
    if (finished_.contains(table) || visiting_.contains(table)) return;
    visiting_.insert(table);
    for (std::string_view dependency : ChangesetSorter::dependenciesOf(table)) {
      auto present = std::find(tables_.begin(), tables_.end(), dependency);
      if (present != tables_.end()) visit(*present);
    }
    visiting_.erase(table);
    finished_.insert(table);
    order_.push_back(table);
  }

  const std::vector<std::string>& tables_;
  std::vector<std::string> order_;
  std::set<std::string, std::less<>> finished_;
  std::set<std::string, std::less<>> visiting_;
};

}  // namespace

std::span<const std::string_view> ChangesetSorter::dependenciesOf(std::string_view table) {
  for (const Dependency& entry : kDependencies) {
    if (entry.table == table) return entry.dependsOn;
  }
  return {};
}

std::vector<std::string> ChangesetSorter::order(const std::vector<std::string>& tables) {
  return Visit(tables).run();
}

}  // namespace qv::schema
