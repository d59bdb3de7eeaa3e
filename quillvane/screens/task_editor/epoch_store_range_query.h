// The range editor's overlap query answered by the Epoch store: the ended
// Epochs that lie in the range, compared in whole seconds, and the running
// Epoch when it started by the range's end. The store is held weakly; once
// it is gone the query finds nothing.
#pragma once

#include <memory>
#include <vector>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/widgets/time_range/epoch_range_query.h"

namespace qv {

class EpochStoreRangeQuery final : public EpochRangeQuery {
 public:
  explicit EpochStoreRangeQuery(std::weak_ptr<EpochsBloc> store) : store_(std::move(store)) {}

  Task<std::vector<schema::EpochEntity>> epochsBetween(DateTimeRange range) override;

 private:
  std::weak_ptr<EpochsBloc> store_;
};

}  // namespace qv
