// The harness's rollback step: rolls the attached profile's pending recovery
// back through the session's rollback orchestrator and prints
// "recovery step=<step> phase=<journal phase|none> result=<ok|code>", then
// "recovery sync http_enabled=<bool> http_active=<bool>" and "recovery history
// private=<n> opened=<n> titles=<a|b|...>" (the private Epochs that open with
// the keys the device now holds).
#pragma once

#include <string>

#include "base/async/task.h"

namespace qv::harness {

// `step` is "rollback" (sync left disabled) or "rollback:http".
Task<void> runRecoveryRollbackStep(std::string step);

}  // namespace qv::harness
