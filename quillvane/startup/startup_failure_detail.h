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

namespace platform {
class PlatformException;
}

// A platform answer that arrived but could not be read: the store behind it
// works, the value it holds is damaged.
bool isUnreadableAnswer(const platform::PlatformException& error);

// `dataRoot` is the data folder once the set-up has read its configuration;
// a damaged stored file is looked for there. Never throws.
std::optional<std::string> startupFailureDetail(const std::exception_ptr& error,
                                                const std::optional<std::filesystem::path>& dataRoot) noexcept;

}  // namespace qv
