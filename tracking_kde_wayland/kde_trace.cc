#include "tracking_kde_wayland/kde_trace.h"

#include <cstdlib>
#include <iostream>

#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

void writeKdeTrace(std::string_view line) {
  const char* value = std::getenv("QUILLVANE_KDE_HELPER_TRACE");
  if (value == nullptr || std::string_view(value) != "1") return;
  std::cerr << line << '\n' << std::flush;
}

std::string kdeLifecycleTraceLine(CollectorEventType eventType, std::string_view stage) {
  Json object = Json::object();
  object["event"] = eventType == CollectorEventType::systemResumed ? "lifecycle.resume" : "lifecycle.lock_state";
  object["stage"] = stage;
  return "quillvane_kde_runtime: " + object.dump();
}

}  // namespace qv::tracking
