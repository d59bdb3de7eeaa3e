// How window property bytes become text: cut at the first NUL, invalid UTF-8
// replaced (U+FFFD), white space trimmed; and how WM_CLASS splits into its
// instance and class.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tracking {

struct X11WindowClass {
  std::string instance;
  std::string className;
  bool operator==(const X11WindowClass&) const = default;
};

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lenientUtf8(std::string_view bytes);

// The text of a format-8 property, or none when nothing is left.
std::optional<std::string> propertyText(std::string_view bytes);

// Each NUL ends a chunk (two NULs in a row give an empty one); bytes after
// the last NUL form a last chunk.
std::vector<std::string_view> splitOnNul(std::string_view bytes);

// The class of WM_CLASS bytes: the first and second non-empty strings (the
// first twice when it is alone), or none.
std::optional<X11WindowClass> windowClassFromBytes(std::string_view bytes);

}  // namespace qv::tracking
