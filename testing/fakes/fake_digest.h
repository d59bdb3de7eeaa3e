// The stand-ins' own hex, SHA-256 and canonical digests of contract
// documents: kept apart from the product's, so a stand-in checks what the
// product writes instead of sharing its faults.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::test {

// Lower-case hex of every byte.
std::string fakeHex(const std::string& bytes);
std::string fakeSha256Hex(const std::string& bytes);
// Members sorted by bytes, no blanks: the contracts' order for ASCII names.
std::string fakeCanonical(const nlohmann::ordered_json& document);
// The SHA-256 hex of the canonical text.
std::string fakeDigestOf(const nlohmann::ordered_json& document);

}  // namespace qv::test
