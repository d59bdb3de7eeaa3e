// The frame size a JPEG announces in its own header, read without decoding
// it: what an image from outside (a helper's screenshot, a cached frame) is
// checked against before it is stored or handed to a decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace qv {

// The longest side a screenshot may have anywhere: captured frames are
// scaled down to it, and a frame from outside that announces more is
// refused before it is decoded.
inline constexpr std::int64_t kMaxScreenshotSide = 1280;

// (width, height) from the last start-of-frame before the first
// start-of-scan; none unless the data begins FF D8, ends FF D9 and its
// segments up to the scan are well formed.
std::optional<std::pair<std::int64_t, std::int64_t>> jpegFrameSize(std::string_view bytes);

}  // namespace qv
