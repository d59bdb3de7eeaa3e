#include "tracking_x11/x11_property_text.h"

#include "base/text/utf8.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking {

std::string lenientUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = utf8SequenceLength(bytes, at);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

std::optional<std::string> propertyText(std::string_view bytes) {
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  const std::string decoded = lenientUtf8(bytes);
  const std::string_view trimmed = trimWhiteSpace(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string_view> splitOnNul(std::string_view bytes) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != '\0') continue;
    chunks.push_back(bytes.substr(start, at - start));
    start = at + 1;
  }
  if (start < bytes.size()) chunks.push_back(bytes.substr(start));
  return chunks;
}

std::optional<X11WindowClass> windowClassFromBytes(std::string_view bytes) {
  std::vector<std::string> strings;
  for (std::string_view chunk : splitOnNul(bytes)) {
    if (chunk.empty()) continue;
    const std::string decoded = lenientUtf8(chunk);
    const std::string_view trimmed = trimWhiteSpace(decoded);
    if (!trimmed.empty()) strings.emplace_back(trimmed);
  }
  if (strings.empty()) return std::nullopt;
  return X11WindowClass{strings[0], strings.size() > 1 ? strings[1] : strings[0]};
}

}  // namespace qv::tracking
