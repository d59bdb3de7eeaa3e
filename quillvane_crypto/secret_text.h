// SecretText: a text that must not outlive its use, such as an Access
// Password. Its characters live in memory that is overwritten when released
// (never in a string's inline buffer, which no allocator clears), and a
// std::string moved into it is overwritten and emptied. Made implicitly from
// a string, so callers that hold one go on passing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillvane_crypto/bytes.h"

namespace qv::crypto {

class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string&& text) : chars_(text.begin(), text.end()) {
    secureZero(text.data(), text.size());
    text.clear();
  }
  SecretText(const std::string& text) : chars_(text.begin(), text.end()) {}
  SecretText(std::string_view text) : chars_(text.begin(), text.end()) {}
  SecretText(const char* text) : SecretText(std::string_view(text)) {}

  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  std::size_t size() const { return chars_.size(); }
  bool empty() const { return chars_.empty(); }

  friend bool operator==(const SecretText& a, const SecretText& b) {
    return constantTimeEquals(asBytes(a.view()), asBytes(b.view()));
  }

 private:
  std::vector<char, ZeroingAllocator<char>> chars_;
};

}  // namespace qv::crypto
