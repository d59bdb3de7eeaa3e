#include "quillvane/screens/task_editor/epoch_store_range_query.h"

namespace qv {

Task<std::vector<schema::EpochEntity>> EpochStoreRangeQuery::epochsBetween(DateTimeRange range) {
  std::shared_ptr<EpochsBloc> store = store_.lock();
  if (!store) co_return std::vector<schema::EpochEntity>{};
  schema::TimeRange stored{range.start.instant(), range.end.instant()};
  std::vector<schema::EpochEntity> found = co_await store->epochsBetween(stored);
  // The range read holds ended Epochs only; a running one started by the
  // range's end reaches into it up to now.
  std::vector<schema::EpochEntity> covering = co_await store->epochsIntersecting(range.end.instant());
  for (schema::EpochEntity& epoch : covering) {
    if (!epoch.end) found.push_back(std::move(epoch));
  }
  co_return found;
}

}  // namespace qv
