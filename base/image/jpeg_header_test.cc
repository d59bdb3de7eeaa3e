// The JPEG frame header reader, over headers built segment by segment.
#include "base/image/jpeg_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "testing/frames/jpeg_segments.h"

namespace qv {
namespace {

using test::app0;
using test::bytesOf;
using test::jpeg;
using test::startOfFrame;
using test::startOfScan;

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
