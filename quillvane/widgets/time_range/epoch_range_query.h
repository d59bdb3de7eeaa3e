// What a time range editor needs of the Epoch store: the saved Epochs that
// lie in a range. The store answers with every ended Epoch that starts at or
// before the range's end and ends at or after its start, in whole seconds.
#pragma once

#include <vector>

#include "base/async/task.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

struct DateTimeRange {
  DateTime start;
  DateTime end;
};

class EpochRangeQuery {
 public:
  virtual ~EpochRangeQuery() = default;
  virtual Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange range) = 0;
};

}  // namespace qv
