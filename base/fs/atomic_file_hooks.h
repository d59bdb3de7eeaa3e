// For crash tests only: runs a callback after the temporary file of
// writeFileAtomically is written and synced and before it is renamed.
#pragma once

#include <filesystem>
#include <functional>

namespace qv::fs_testing {

using BeforeRenameHook = std::function<void(const std::filesystem::path& temporary)>;

// An empty hook removes it. Not thread-safe; set it before writing.
void setBeforeRenameHook(BeforeRenameHook hook);

}  // namespace qv::fs_testing
