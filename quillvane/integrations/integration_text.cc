#include "quillvane/integrations/integration_text.h"

#include "base/text/unicode_case.h"

namespace qv::integrations {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

bool isWhiteSpace(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

}  // namespace

std::string trimmedText(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

std::string collapsedWhitespace(std::string_view text) {
  std::string collapsed;
  bool inRun = false;
  for (char c : trimmedText(text)) {
    if (isWhiteSpace(c)) {
      inRun = true;
      continue;
    }
    if (inRun) collapsed += ' ';
    inRun = false;
    collapsed += c;
  }
  return collapsed;
}

std::string uriComponent(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

std::string keyOfTitle(std::string_view title) {
  return toUpperUnicode(trimmedText(title.substr(0, title.find('@'))));
}

}  // namespace qv::integrations
