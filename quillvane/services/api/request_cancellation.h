// The cancellation that the backend client's requests honour: a token bound
// in the task context reaches every request started inside that call tree,
// so an owner can end a whole run of requests at once (a sync pass at
// teardown) instead of waiting out their time-outs.
#pragma once

#include "base/async/context.h"
#include "base/http/cancellation.h"

namespace qv {

inline const ContextKey<CancellationToken> kRequestCancellation{"request_cancellation"};

// The token bound where the current task runs; one that never fires when
// none is bound.
inline CancellationToken currentRequestCancellation() {
  const CancellationToken* bound = Context::current().find(kRequestCancellation);
  return bound ? *bound : CancellationToken();
}

}  // namespace qv
