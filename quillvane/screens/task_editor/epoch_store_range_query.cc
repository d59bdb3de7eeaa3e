#include "quillvane/screens/task_editor/epoch_store_range_query.h"

namespace qv {

Task<std::vector<schema::EpochEntity>> EpochStoreRangeQuery::epochsBetween(DateTimeRange range) {
  std::shared_ptr<EpochsBloc> store = store_.lock();
  if (!store) co_return std::vector<schema::EpochEntity>{};
  schema::TimeRange stored{range.start.instant(), range.end.instant()};
  co_return co_await store->epochsBetween(stored);
}

}  // namespace qv
