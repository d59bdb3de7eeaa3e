// What the title input needs of the Epoch store: the ranked titles for a
// query as typed. The store keeps the index (Epoch entries then issue-tracker
// strings, see title_ranking.h), its rebuild and its answer cache.
#pragma once

#include <string>
#include <vector>

#include "base/async/task.h"

namespace qv {

class TitleQuerySource {
 public:
  virtual ~TitleQuerySource() = default;
  virtual Task<std::vector<std::string>> taskTitlesAutocomplete(std::string query) = 0;
};

}  // namespace qv
