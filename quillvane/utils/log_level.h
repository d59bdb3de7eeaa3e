// The application log's levels, in increasing order, with the tag each line
// carries ("[T]", "[D]", "[I]", "[W]", "[E]") and the name the command line uses.
#pragma once

#include <string_view>

namespace qv {

enum class LogLevel { trace, debug, info, warning, error };

std::string_view logLevelTag(LogLevel level);
// "trace", "debug", "info", "warning", "error".
std::string_view logLevelName(LogLevel level);

}  // namespace qv
