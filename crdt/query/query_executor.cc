#include "crdt/query/query_executor.h"

#include <algorithm>
#include <utility>

namespace qv::query {

void BatchedStatements::add(std::string_view sql, sqlite::Args args) {
  auto found = std::find(statements.begin(), statements.end(), sql);
  std::size_t index = static_cast<std::size_t>(found - statements.begin());
  if (found == statements.end()) statements.emplace_back(sql);
  entries.push_back(Entry{index, std::move(args)});
}

}  // namespace qv::query
