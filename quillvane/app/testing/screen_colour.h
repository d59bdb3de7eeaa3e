// What the X screen shows at one point, for bundle tests that check how a
// window looks where a screenshot file would say too little.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// The colour the X screen shows at one point, 0xRRGGBB; null when it cannot
// be read.
inline std::optional<std::uint32_t> screenColourAt(int x, int y) {
  const std::string command =
      "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[256];
  for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return std::nullopt;
  // A header line, then "0,0: (34,102,221)  #2266DD  srgb(34,102,221)".
  const std::size_t pixel = text.find("0,0:");
  const std::size_t hash = pixel == std::string::npos ? pixel : text.find('#', pixel);
  if (hash == std::string::npos || hash + 7 > text.size() || !std::isxdigit(text[hash + 6])) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(text.substr(hash + 1, 6), nullptr, 16));
}

// Every colour the X screen shows in the box (x, y, width, height), row by
// row, 0xRRGGBB each; empty when it cannot be read.
inline std::vector<std::uint32_t> screenColoursIn(int x, int y, int width, int height) {
  std::vector<std::uint32_t> colours;
  if (width <= 0 || height <= 0) return colours;
  const std::string command = "import -window root -crop " + std::to_string(width) + "x" + std::to_string(height) +
                              "+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return colours;
  std::string text;
  char chunk[4096];
  for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return {};
  // After the header, one "x,y: (r,g,b)  #RRGGBB  srgb(...)" line a pixel.
  for (std::size_t line = text.find('\n'); line != std::string::npos; line = text.find('\n', line + 1)) {
    const std::size_t hash = text.find('#', line);
    const std::size_t next = text.find('\n', line + 1);
    if (hash == std::string::npos || (next != std::string::npos && hash > next) || hash + 7 > text.size()) continue;
    if (!std::isxdigit(static_cast<unsigned char>(text[hash + 6]))) continue;
    colours.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(hash + 1, 6), nullptr, 16)));
  }
  return colours;
}

// Whether two colours differ by at most `tolerance` in every channel.
inline bool closeTo(std::uint32_t a, std::uint32_t b, int tolerance = 12) {
  for (int shift : {16, 8, 0}) {
    const int da = static_cast<int>((a >> shift) & 0xFF);
    const int db = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(da - db) > tolerance) return false;
  }
  return true;
}

}  // namespace qv::test
