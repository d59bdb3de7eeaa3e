// The colour of a visual identity (a project, a workspace, an application or
// a group of related activity) and the two halves of a title the blocks
// show. One rule for the strip, the pending previews and the hover card:
// equal keys, whatever their case, give equal colours on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillvane/theme/color_scheme.h"

namespace qv::timeline {

// 32-bit FNV-1a over the UTF-16 code units of `text`.
std::uint32_t stableIdentityHash(std::string_view text);

// HSL with the hue from the hash of the lower-cased key, saturation 0.58,
// lightness 0.58 on a dark theme and 0.50 otherwise; opaque.
Rgba colorForCategory(std::string_view key, Brightness brightness);

// The text before the first "@" (the whole title without one), "general"
// when that is empty.
std::string timelineCategory(const std::string& title);
// The text after the first "@", empty without one.
std::string timelineTask(const std::string& title);

}  // namespace qv::timeline
