// Lexical path rules of the capture policy: absolute paths are normalized
// without touching the file system (symbolic links are the capture session's
// own check), and containment compares normalized texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::tracking {

// Backslashes become slashes; the path must then start with "/"; empty and
// "." segments are dropped and ".." removes the segment before it. Nothing
// for an empty path, a NUL character, a relative path or a ".." above "/".
std::optional<std::string> normalizeAbsolutePath(std::string_view path);

// True when both paths are valid and `child` equals `parent` or lies below it.
bool isUnder(std::string_view child, std::string_view parent);

}  // namespace qv::tracking
