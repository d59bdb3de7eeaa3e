// Runs a child process to its end: standard input from the spec, standard
// output and error captured whole, and how it ended. A non-zero exit is a
// result, not an error.
#pragma once

#include "base/async/task.h"
#include "base/process/process_spec.h"

namespace qv {

// Throws ProcessStartError when the program cannot be started and
// ProcessTimeoutError when spec.timeout passed (the child was killed and has
// been reaped). Destroying the waiting task kills the child.
Task<ProcessResult> runProcess(ProcessSpec spec);

}  // namespace qv
