// The text a wrap record's "ciphertext" holds: the key-wrap envelope JSON
// itself (plain form), or base64url without "=" of its UTF-8 bytes (encoded
// form, used for data-key wraps). Reading never fails: a value that is
// neither form comes back unchanged for the envelope parser to refuse.
#pragma once

#include <string>
#include <string_view>

namespace qv::crypto {

std::string encodeWrapCiphertext(std::string_view envelopeJson);

// The envelope JSON of either stored form (padded standard base64 included).
std::string keyManagerDecodeWrapCiphertext(std::string_view stored);

// The encoded form of an envelope JSON text; any other value unchanged.
std::string keyManagerNormalizeDekCiphertext(std::string_view value);

}  // namespace qv::crypto
