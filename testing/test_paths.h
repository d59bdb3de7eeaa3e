// Where the tree and its test build lie, found at run time from the running
// test executable, so no absolute path of a checkout is compiled into a test
// (each clone would then miss the compiler cache).
#pragma once

#include <filesystem>

namespace qv::testing {

// The build tree: the nearest folder above the executable that holds
// CMakeCache.txt. Throws std::runtime_error when there is none.
const std::filesystem::path& buildDirectory();

// The source tree the build tree was configured from.
const std::filesystem::path& sourceDirectory();

}  // namespace qv::testing
