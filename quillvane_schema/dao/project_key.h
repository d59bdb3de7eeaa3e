// The project key of an Epoch, read from its title: the text before the first
// "@", trimmed, with runs of white space collapsed to one blank; none when
// "@" is missing or first, or the text before it is blank. Its canonical form
// is the full Unicode lower case (root locale), never an ASCII-only mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::schema {

std::optional<std::string> extractProjectKey(std::string_view title);
std::string canonicalizeProjectKey(std::string_view projectKey);

}  // namespace qv::schema
