// Which bound of a time range a control edits.
#pragma once

#include <string>

namespace qv {

enum class StartOrEnd { start, end };

// "Start" or "End": the first word of the bound's accessible labels.
inline std::string boundWord(StartOrEnd which) { return which == StartOrEnd::start ? "Start" : "End"; }

}  // namespace qv
