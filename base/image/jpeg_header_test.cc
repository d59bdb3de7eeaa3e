#include "base/image/jpeg_header.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace qv {
namespace {

std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A start-of-frame segment (baseline) of width x height.
std::string startOfFrame(int width, int height, int marker = 0xC0) {
  return bytesOf({0xFF, marker, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 0x03,
                  0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
}
std::string startOfScan() { return bytesOf({0xFF, 0xDA, 0x00, 0x08, 0x03, 0x01, 0x00, 0x02, 0x11, 0x00}); }
std::string app0() { return bytesOf({0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46}); }
std::string jpeg(const std::string& segments) {
  return bytesOf({0xFF, 0xD8}) + segments + bytesOf({0x12, 0x34, 0xFF, 0xD9});
}

TEST(JpegFrameSizeTest, ReadsTheFrameHeaderBeforeTheScan) {
  using Dimensions = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const Dimensions vga = std::make_pair(640, 480);
  const struct {
    const char* name;
    std::string data;
    Dimensions expected;
  } cases[] = {
      {"plain", jpeg(app0() + startOfFrame(640, 480) + startOfScan()), vga},
      {"progressive frame", jpeg(startOfFrame(640, 480, 0xC2) + startOfScan()), vga},
      {"fill bytes before markers", jpeg(bytesOf({0xFF, 0xFF}) + app0() + bytesOf({0xFF}) + startOfFrame(640, 480) +
                                         startOfScan()),
       vga},
      {"markers without length", jpeg(bytesOf({0xFF, 0x01, 0xFF, 0xD0, 0xFF, 0xD7}) + startOfFrame(640, 480) +
                                      startOfScan()),
       vga},
      {"a later frame replaces", jpeg(startOfFrame(10, 10) + startOfFrame(640, 480) + startOfScan()), vga},
      {"scan before frame", jpeg(startOfScan() + startOfFrame(640, 480)), std::nullopt},
      {"no scan", jpeg(startOfFrame(640, 480)), std::nullopt},
      {"zero width", jpeg(startOfFrame(0, 480) + startOfScan()), std::nullopt},
      {"short frame segment", jpeg(bytesOf({0xFF, 0xC0, 0x00, 0x06, 1, 2, 3, 4}) + startOfScan()), std::nullopt},
      {"segment past the end", bytesOf({0xFF, 0xD8, 0xFF, 0xE0, 0x7F, 0xFF, 0x00, 0xFF, 0xD9}), std::nullopt},
      {"length below two", jpeg(bytesOf({0xFF, 0xE0, 0x00, 0x01}) + startOfScan()), std::nullopt},
      {"stuffed zero marker", jpeg(bytesOf({0xFF, 0x00}) + startOfScan()), std::nullopt},
      {"no start marker", bytesOf({0x00, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9}), std::nullopt},
      {"no end marker", jpeg(startOfFrame(640, 480) + startOfScan()) + "x", std::nullopt},
      {"too short", bytesOf({0xFF, 0xD8, 0xFF, 0xD9}), std::nullopt},
      {"garbage between segments", jpeg(app0() + "x" + startOfFrame(640, 480) + startOfScan()), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegFrameSize(c.data), c.expected) << c.name;
}

}  // namespace
}  // namespace qv
