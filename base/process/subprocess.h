// detail: starting a GSubprocess from a ProcessSpec and reading how it ended.
#pragma once

#include <gio/gio.h>

#include "base/process/gio_operation.h"
#include "base/process/process_spec.h"

namespace qv::detail {

// Throws ProcessStartError; std::invalid_argument for an empty argv.
GObjectPtr<GSubprocess> spawnSubprocess(const ProcessSpec& spec, bool pipeInput);

// Only for a subprocess that has exited.
ProcessExit exitOf(GSubprocess* process);

// Awaits the end of the subprocess (without killing it).
Task<ProcessExit> waitForExit(GSubprocess* process);

}  // namespace qv::detail
