// The Epoch store's writes. Starting, stopping, saving and deleting Epochs
// (with encryption on write) are not in this build yet; each refuses
// plainly rather than pretending to have written.
#include "quillvane/bloc/epochs_bloc.h"

namespace qv {

Task<std::int64_t> EpochsBloc::stopTracking() {
  throw EpochWritePathUnavailable("Stopping Epochs is not available in this build.");
  co_return 0;
}

}  // namespace qv
