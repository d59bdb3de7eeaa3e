// Small text rules the integrations share: trimming and folding of keys.
#pragma once

#include <string>
#include <string_view>

namespace qv::integrations {

// Without leading and trailing white space (blank, tab, line ends, form feed,
// vertical tab).
std::string trimmedText(std::string_view text);

// Trimmed, with every inner run of white space one blank.
std::string collapsedWhitespace(std::string_view text);

// The text before the first "@" (all of it without one), trimmed and
// upper-cased: the key a title or a completion entry names.
std::string keyOfTitle(std::string_view title);

// Percent-encoded for a URL path segment or query value: every byte but
// the unreserved letters, digits and "-._~".
std::string uriComponent(std::string_view text);

}  // namespace qv::integrations
