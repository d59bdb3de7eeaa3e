// Texts joined with a separator between them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// A separator goes in only once some text has been written, so leading
// empty parts leave no separator behind.
inline std::string joinTexts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace qv::text
