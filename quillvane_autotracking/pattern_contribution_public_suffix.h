// The public registrable domain of a web address, for pattern
// contributions: the public suffix of the Public Suffix List plus the one
// label before it, in ASCII (IDNA) form. The rules are process-wide and read
// from the list's text; until they are, publicRegistrableDomain refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::autotracking {

inline constexpr char kPublicSuffixRulesMissingMessage[] = "Public suffix rules must be initialized before export.";

// Replaces the process-wide rules (normal, "*." wildcard and "!" exception
// rules, comments and blank lines ignored; both sections of the list count).
void initializePatternContributionPublicSuffixRules(std::string_view listText);

// None for an absent or non-web address, localhost, a host without ".",
// a host only the implicit "*" rule covers, a host that is a public suffix
// itself, and a result over 253 characters. tracking::StateError before the
// rules are initialized; tracking::FormatError when the host does not parse
// behind "http://".
std::optional<std::string> publicRegistrableDomain(const std::optional<std::string>& url);

// RFC 3492 bootstring encoding of one label's code points (no "xn--"); none
// when the label is not valid UTF-8 or the encoding overflows.
std::optional<std::string> punycodeEncode(std::string_view utf8Label);

}  // namespace qv::autotracking
