#include "tracking_x11/x11_screenshot_image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace qv::tracking {

std::optional<std::uint64_t> parseX11WindowUuid(std::string_view uuid) {
  while (!uuid.empty() && (uuid.front() == ' ' || uuid.front() == '\t' || uuid.front() == '\n' || uuid.front() == '\r')) {
    uuid.remove_prefix(1);
  }
  while (!uuid.empty() && (uuid.back() == ' ' || uuid.back() == '\t' || uuid.back() == '\n' || uuid.back() == '\r')) {
    uuid.remove_suffix(1);
  }
  if (uuid.empty() || uuid.front() == '-' || uuid.front() == '+') return std::nullopt;
  int base = 10;
  if (uuid.size() >= 2 && uuid[0] == '0' && (uuid[1] == 'x' || uuid[1] == 'X')) {
    uuid.remove_prefix(2);
    base = 16;
  }
  if (uuid.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(uuid.data(), uuid.data() + uuid.size(), value, base);
  if (error != std::errc() || end != uuid.data() + uuid.size()) return std::nullopt;
  return value;
}

std::optional<RgbImage> convertX11Pixels(const X11PixelBuffer& b) {
  if (b.width <= 0 || b.height <= 0 || b.stride <= 0) return std::nullopt;
  if (b.bitsPerPixel != 8 && b.bitsPerPixel != 16 && b.bitsPerPixel != 24 && b.bitsPerPixel != 32) {
    return std::nullopt;
  }
  if (b.redMask == 0 || b.greenMask == 0 || b.blueMask == 0) return std::nullopt;
  const std::size_t bytesPerPixel = static_cast<std::size_t>((b.bitsPerPixel + 7) / 8);
  const std::size_t width = static_cast<std::size_t>(b.width);
  const std::size_t height = static_cast<std::size_t>(b.height);
  const std::size_t stride = static_cast<std::size_t>(b.stride);
  if (stride < width * bytesPerPixel) return std::nullopt;
  if (b.data.size() < height * stride) return std::nullopt;

  struct Channel {
    std::uint32_t mask;
    int shift;
    std::uint32_t max;
  };
  auto channelOf = [](std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    return Channel{mask, shift, mask >> shift};
  };
  const Channel channels[3] = {channelOf(b.redMask), channelOf(b.greenMask), channelOf(b.blueMask)};

  RgbImage image{b.width, b.height, std::vector<std::uint8_t>(width * height * 3)};
  std::uint8_t* out = image.pixels.data();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = b.data.data() + y * stride;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * bytesPerPixel;
      std::uint32_t pixel = 0;
      for (std::size_t i = 0; i < bytesPerPixel; ++i) {
        const std::uint32_t byte = p[i];
        if (b.byteOrder == 0) pixel |= byte << (8 * i);
        else pixel = (pixel << 8) | byte;
      }
      for (const Channel& c : channels) {
        const std::uint64_t value = (pixel & c.mask) >> c.shift;
        *out++ = static_cast<std::uint8_t>((value * 255 + c.max / 2) / c.max);
      }
    }
  }
  return image;
}

ImageSize scaledSize(int width, int height, int maxEdge) {
  if (std::max(width, height) <= maxEdge) return {width, height};
  auto scaled = [maxEdge](int edge, int longest) {
    const double exact = static_cast<double>(edge) * maxEdge / longest;
    const int rounded = static_cast<int>(std::round(exact));  // halves away from zero
    return std::clamp(rounded, 1, maxEdge);
  };
  if (width < height) return {scaled(width, height), maxEdge};
  return {maxEdge, scaled(height, width)};
}

RgbImage scaleToMaxEdge(const RgbImage& image, int maxEdge) {
  const ImageSize size = scaledSize(image.width, image.height, maxEdge);
  if (size.width == image.width && size.height == image.height) return image;
  RgbImage out{size.width, size.height,
               std::vector<std::uint8_t>(static_cast<std::size_t>(size.width) * size.height * 3)};
  // Source pixels [x0, x1) × [y0, y1) fall into each target pixel.
  for (int ty = 0; ty < size.height; ++ty) {
    const int y0 = static_cast<int>(static_cast<std::int64_t>(ty) * image.height / size.height);
    int y1 = static_cast<int>(static_cast<std::int64_t>(ty + 1) * image.height / size.height);
    if (y1 <= y0) y1 = y0 + 1;
    for (int tx = 0; tx < size.width; ++tx) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(tx) * image.width / size.width);
      int x1 = static_cast<int>(static_cast<std::int64_t>(tx + 1) * image.width / size.width);
      if (x1 <= x0) x1 = x0 + 1;
      std::uint64_t sums[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x0) * 3;
        for (int x = x0; x < x1; ++x, p += 3) {
          sums[0] += p[0];
          sums[1] += p[1];
          sums[2] += p[2];
        }
      }
      const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      std::uint8_t* q = out.pixels.data() + (static_cast<std::size_t>(ty) * size.width + tx) * 3;
      for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((sums[c] + count / 2) / count);
    }
  }
  return out;
}

std::string encodeBaselineJpeg(const RgbImage& image, int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), &tjDestroy);
  if (!encoder) throw std::runtime_error("JPEG encoder unavailable");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // No TJFLAG_PROGRESSIVE: baseline.
  const int status = tjCompress2(encoder.get(), image.pixels.data(), image.width, image.width * 3, image.height,
                                 TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, &tjFree);
  if (status != 0) throw std::runtime_error(std::string("JPEG encoding failed: ") + tjGetErrorStr2(encoder.get()));
  return std::string(reinterpret_cast<const char*>(jpeg), size);
}

bool hasJpegMarkers(std::string_view bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

}  // namespace qv::tracking
