// The one way a data access screen copies an Access Code: onto the system
// clipboard, and off it again a minute later unless something else was
// copied meanwhile, so a code does not stay there for good.
#pragma once

#include <chrono>
#include <string>

#include "base/async/scheduler.h"

namespace qv::encryption_settings {

inline constexpr std::chrono::seconds kAccessCodeClipboardLifetime{60};

// True when the clipboard now holds `code`. The clearing runs on
// `scheduler`'s time and outlives the screen that copied.
bool copyAccessCodeToClipboard(const std::string& code, Scheduler& scheduler = Scheduler::current());

}  // namespace qv::encryption_settings
