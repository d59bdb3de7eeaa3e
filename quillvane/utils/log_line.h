// The text of one log file line: the local time of day with milliseconds, the
// elapsed time since the first file logger in parentheses, then per line of
// the message (split at line feeds and carriage returns) its level tag, a
// blank and that line, all on one line ended by
// a line feed, with ANSI escape sequences removed.
// Example: "09:05:03.120 (+0:00:05.012345)[I] first[I] second\n".
#pragma once

#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "base/time/time_zone.h"
#include "quillvane/utils/log_level.h"

namespace qv {

std::string formatLogFileLine(Instant at, Duration elapsed, const TimeZone& zone, LogLevel level,
                              std::string_view message);

// `text` without ANSI escape sequences (ESC followed by one character, or a
// control sequence introduced by ESC "[").
std::string stripAnsiEscapes(std::string_view text);

}  // namespace qv
