// The pure steps of an active-window screenshot: the window handle of an
// event, pixels of any X visual to 8-bit RGB, the area-average downscale to
// the longest edge, and the baseline JPEG with its marker check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tracking {

inline constexpr int kX11ScreenshotMaxEdge = 1280;
inline constexpr int kX11ScreenshotJpegQuality = 82;

// The window id of a window UUID: "0x" and hexadecimal, or decimal; none for
// empty, negative or non-numeric text.
std::optional<std::uint64_t> parseX11WindowUuid(std::string_view uuid);

// The raw picture as the server gave it; `data` is a view, not a copy.
struct X11PixelBuffer {
  int width = 0;
  int height = 0;
  int stride = 0;
  int bitsPerPixel = 0;
  // 0: least significant byte first; other: most significant first.
  int byteOrder = 0;
  std::uint32_t redMask = 0;
  std::uint32_t greenMask = 0;
  std::uint32_t blueMask = 0;
  std::span<const std::uint8_t> data{};
};

struct RgbImage {
  int width = 0;
  int height = 0;
  // width × height × 3 bytes, row after row.
  std::vector<std::uint8_t> pixels;
};

// None for a layout that cannot be read (sizes, depth, masks, short data).
std::optional<RgbImage> convertX11Pixels(const X11PixelBuffer& buffer);

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The longest edge capped at `maxEdge`, the other rounded half away from zero.
ImageSize scaledSize(int width, int height, int maxEdge = kX11ScreenshotMaxEdge);
// Each target pixel is the average of the source pixels it covers.
RgbImage scaleToMaxEdge(const RgbImage& image, int maxEdge = kX11ScreenshotMaxEdge);

// Baseline JPEG; throws std::runtime_error when the encoder fails.
std::string encodeBaselineJpeg(const RgbImage& image, int quality = kX11ScreenshotJpegQuality);

// At least 4 bytes, starting with FF D8 and ending with FF D9.
bool hasJpegMarkers(std::string_view bytes);

}  // namespace qv::tracking
