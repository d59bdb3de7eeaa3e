// The start-up failure screen's line on what failed: which file, folder or
// keyring item, and whether it is unreadable, unwritable or damaged, so the
// user knows what to fix before reopening. Errors that point at nothing the
// user can look at give no line.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

// `dataRoot` is the data folder once the set-up has read its configuration;
// a damaged stored file is looked for there. Never throws.
std::optional<std::string> startupFailureDetail(const std::exception_ptr& error,
                                                const std::optional<std::filesystem::path>& dataRoot) noexcept;

}  // namespace qv
