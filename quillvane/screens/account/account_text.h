// Small text helpers of the account screens.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Without surrounding white space.
std::string trimmedText(std::string_view text);

}  // namespace qv
