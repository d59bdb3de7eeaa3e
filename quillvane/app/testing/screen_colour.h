// What the X screen shows at one point, for bundle tests that check how a
// window looks where a screenshot file would say too little.
#pragma once

#include <array>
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

// The screen's pixels in a box (x, y, width, height), as RGB triples row by
// row; empty when they cannot be read.
inline std::vector<std::array<int, 3>> screenPixels(const std::array<int, 4>& box) {
  std::vector<std::array<int, 3>> pixels;
  char command[160];
  std::snprintf(command, sizeof command, "import -window root -crop %dx%d+%d+%d -depth 8 rgb:- 2>/dev/null", box[2],
                box[3], box[0], box[1]);
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return pixels;
  unsigned char rgb[3];
  while (fread(rgb, 1, 3, pipe) == 3) pixels.push_back({rgb[0], rgb[1], rgb[2]});
  pclose(pipe);
  return pixels;
}

// Every colour the X screen shows in the box (x, y, width, height), row by
// row, 0xRRGGBB each; empty when it cannot be read.
inline std::vector<std::uint32_t> screenColoursIn(int x, int y, int width, int height) {
  std::vector<std::uint32_t> colours;
  if (width <= 0 || height <= 0) return colours;
  for (const std::array<int, 3>& rgb : screenPixels({x, y, width, height}))
    colours.push_back(static_cast<std::uint32_t>(rgb[0] << 16 | rgb[1] << 8 | rgb[2]));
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
