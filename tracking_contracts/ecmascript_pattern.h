// Translation of an ECMAScript regular expression (the syntax of a
// `new RegExp(source)`: no flags, so case-sensitive, not multi-line, no
// Unicode mode, with the web-compatibility grammar browsers and Node.js
// accept) into a PCRE2 pattern with the same meaning, to be compiled in UTF
// mode with PCRE2_MATCH_UNSET_BACKREF and PCRE2_DOLLAR_ENDONLY. Every
// character of the result is spelled out ("\x{...}" for anything but ASCII
// letters and digits), so nothing of PCRE2's own syntax can come through
// from the source.
//
// What ECMAScript reads differently from PCRE2 and is translated:
// - "\s" is ECMAScript's white space and line terminators (also U+00A0,
//   U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF);
// - "." stops only at \n, \r, U+2028 and U+2029;
// - identity escapes ("\e", "\q", "\h", "\R", "\A", "\z", "\Q", "\E", "\k"
//   in a pattern without named groups, "\8") are the literal character;
//   "\c" not followed by a letter is a backslash; "\x" and "\u" without their
//   digits are "x" and "u"; "\1".."\377" above the group count are octal;
// - a class range with a class escape at either end ("[\w-.]") is the union
//   of both ends and "-"; "[]" matches nothing and "[^]" any character;
// - "{" and "}" that do not form a quantifier, and "]", are literals;
// - PCRE2-only syntax is refused: inline options "(?i)" and "(?i:...)",
//   comments "(?#...)", atomic groups, possessive quantifiers, "(*VERB)",
//   recursion, conditionals.
//
// Differences that remain:
// - ECMAScript without Unicode mode sees UTF-16 code units, PCRE2 code
//   points: for a character above U+FFFF "." or a class matches it whole
//   (ECMAScript: one half), and a quantifier after it repeats it whole
//   (ECMAScript: its second half); a lone surrogate escape ("\uD800")
//   matches nothing (it can only match half of a character here);
// - a lookbehind must have a bounded length (PCRE2 refuses the others) and
//   a quantifier bound above 65535 is refused;
// - captures inside a repeated group keep their value of an earlier
//   iteration where ECMAScript clears them, which a back reference may see.
#pragma once

#include <string>
#include <string_view>

namespace qv::tracking {

// InvalidRegularExpressionError (regular_expression.h) when `source` is not
// a valid ECMAScript pattern or cannot be translated; the offset is in
// bytes of `source`.
std::string translateEcmaScriptPattern(std::string_view source);

}  // namespace qv::tracking
