// Shortens file-system paths in an activity title to their last segment
// before the title goes into a prompt, so a note request carries a file's
// name but not the folders around it. Paths inside URLs or longer tokens are
// kept.
#pragma once

#include <string>
#include <string_view>

namespace qv::ai {

// "Editing /home/user/site/index.html, then tests" becomes "Editing
// index.html, then tests"; POSIX, home-relative, drive and UNC paths count;
// trailing ",", "." and ";" stay after the name.
std::string cleanAiNoteContextTitle(std::string_view title);

}  // namespace qv::ai
