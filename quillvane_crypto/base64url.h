// Byte strings inside JSON: base64url (RFC 4648 section 5) without "=".
// The strict reader guards envelope fields; the URL-alphabet reader takes
// token claims; the lenient one accepts what older writers and the server put
// into storage, kek blocks and records.
#pragma once

#include <string>
#include <string_view>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

// Base64url with every "=" removed: 32 bytes give 43 characters.
std::string b64UrlNoPad(ByteView bytes);

// Refuses any "=" and a length of 1 modulo 4 (FormatError); "+" and "/" are
// read like "-" and "_", anything else outside the alphabets is refused.
Bytes base64UrlNoPadDecode(std::string_view text);

// The URL alphabet only ("+" and "/" are refused); "=" padding may be left
// out, but when present it must fill the last quantum exactly. The one
// reader of token claims. Throws FormatError.
Bytes base64UrlDecode(std::string_view text);

// Either alphabet, with or without correct "=" padding at the end.
Bytes decodeB64(std::string_view text);
// The same, for key material kept in storage.
SecretBytes decodeB64Secret(std::string_view text);

}  // namespace qv::crypto
