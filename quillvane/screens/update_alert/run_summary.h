// The update checks' run-summary line: written to standard output at most
// once per process, however many alerts are created.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillvane/services/update/host_runtime_source.h"

namespace qv::update {

enum class CheckResult { ready, failed };

struct RunSummary {
  CheckResult appCheck = CheckResult::failed;
  bool appUpdateAvailable = false;
  CheckResult hostCheck = CheckResult::failed;
  bool hostUpdateAvailable = false;
  bool hostActionRequired = false;
  HostRuntimeState runtime;
};

// "upgrader: run_summary appCheck=ready appUpdateAvailable=false ..."
std::string formatRunSummary(const RunSummary& summary);

// Writes the line through `write` (standard output when empty) unless a line
// was written before in this process; true when this call wrote it.
bool logRunSummaryOnce(const RunSummary& summary, const std::function<void(const std::string&)>& write = {});

}  // namespace qv::update
