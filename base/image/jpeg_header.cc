#include "base/image/jpeg_header.h"

namespace qv {
namespace {

bool isStartOfFrame(unsigned marker) {
  return (marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xC7) ||
         (marker >= 0xC9 && marker <= 0xCB) || (marker >= 0xCD && marker <= 0xCF);
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> jpegFrameSize(std::string_view bytes) {
  const std::size_t length = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (length < 8 || at(0) != 0xFF || at(1) != 0xD8 || at(length - 2) != 0xFF || at(length - 1) != 0xD9) {
    return std::nullopt;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> frame;
  std::size_t position = 2;
  while (true) {
    if (position >= length - 2 || at(position) != 0xFF) return std::nullopt;
    while (position < length && at(position) == 0xFF) ++position;
    if (position >= length) return std::nullopt;
    const std::size_t markerAt = position;
    const unsigned marker = at(markerAt);
    if (marker == 0x00 || marker == 0xD8 || marker == 0xD9) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      position = markerAt + 1;
      continue;
    }
    if (length - markerAt < 3) return std::nullopt;
    const std::size_t segmentLength = (static_cast<std::size_t>(at(markerAt + 1)) << 8) | at(markerAt + 2);
    if (segmentLength < 2) return std::nullopt;
    const std::size_t segmentEnd = markerAt + 1 + segmentLength;
    if (segmentEnd > length) return std::nullopt;
    if (isStartOfFrame(marker)) {
      // Height at marker + 4, width at marker + 6; both inside the segment
      // because it is longer than 6.
      if (segmentLength <= 6) return std::nullopt;
      const std::int64_t height = (static_cast<std::int64_t>(at(markerAt + 4)) << 8) | at(markerAt + 5);
      const std::int64_t width = (static_cast<std::int64_t>(at(markerAt + 6)) << 8) | at(markerAt + 7);
      if (height <= 0 || width <= 0) return std::nullopt;
      frame = std::make_pair(width, height);
    }
    if (marker == 0xDA) return frame;
    position = segmentEnd;
  }
}

}  // namespace qv
