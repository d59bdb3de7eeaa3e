// The e-mail address check of the sign-in and password-reset forms: under
// 255 characters (UTF-16 units), a local part of at most 64 (a quoted string
// or dot-separated atoms of RFC 5322 atext or non-ASCII characters), "@",
// and a domain of at least two labels or a bracketed address literal (IPv4,
// or "ipv6:" in any case and an IPv6 address). Invalid UTF-8 is refused.
#pragma once

#include <string_view>

namespace qv {

bool isValidEmailAddress(std::string_view address);

}  // namespace qv
