// Text helpers shared by the fingerprint packs: repository names from paths
// and titles, title segments, and the file-name shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tracking {

// ECMAScript's "\s" as a character class: PCRE2's own "\s" is ASCII only.
inline constexpr std::string_view kWhiteSpaceClass =
    "[\\x09-\\x0d \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]";

std::string trimmed(std::string_view text);
std::string lowerCased(std::string_view text);

// Trimmed, lower-cased, without a final ".git".
std::string normalizeRepoName(std::string_view text);
// The last named part of an absolute, home-relative, drive or "user@host:"
// path; nothing for anything else.
std::optional<std::string> repoFromPath(std::string_view text);
// repoFromPath, else the trimmed text unless it is empty or "~".
std::optional<std::string> repoBaseName(std::string_view text);
// Split at one white space, a dash and one white space; parts trimmed, empty
// ones dropped.
std::vector<std::string> splitTitleSegments(std::string_view title);
// Ends with "." and 1 to 8 ASCII letters or digits.
bool looksLikeFileName(std::string_view text);

// The parts of `text` between the matches of `separator`, trimmed, empty
// ones dropped.
std::vector<std::string> splitTrimmed(std::string_view text, const class RegularExpression& separator);

}  // namespace qv::tracking
