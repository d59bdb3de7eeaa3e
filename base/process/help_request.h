// Whether a tool's command line asks for its usage instead of a run.
#pragma once

#include <string_view>

namespace qv {

// True when any argument is "--help" or "-h".
inline bool helpRequested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

}  // namespace qv
