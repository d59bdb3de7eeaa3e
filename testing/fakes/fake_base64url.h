// The stand-ins' own base64url without "=": kept apart from the product's
// codec, so a stand-in checks what the product writes instead of sharing its
// faults.
#pragma once

#include <optional>
#include <string>

namespace qv::test {

std::string fakeBase64Url(const std::string& bytes);
// Nothing for a character outside the URL alphabet.
std::optional<std::string> fakeFromBase64Url(const std::string& text);

}  // namespace qv::test
