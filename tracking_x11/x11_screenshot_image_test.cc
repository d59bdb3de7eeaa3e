// The pure screenshot steps: window handles, pixel layouts to RGB, the
// downscale and the JPEG, checked by decoding what was encoded.
#include "tracking_x11/x11_screenshot_image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace qv::tracking {
namespace {

TEST(X11WindowUuid, ReadsHexadecimalAndDecimalHandlesOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0x2a00007", 0x2a00007}, {" 0X2A ", 0x2a}, {"44040199", 44040199}, {"0", 0},
      {"", std::nullopt},       {"  ", std::nullopt}, {"-5", std::nullopt}, {"0x", std::nullopt},
      {"0xzz", std::nullopt},   {"12ab", std::nullopt}, {"window", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parseX11WindowUuid(text), expected) << "'" << text << "'";
  }
}

X11PixelBuffer bufferOf(const std::vector<std::uint8_t>& bytes, int width, int height, int stride, int bits,
                        int byteOrder, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return X11PixelBuffer{width, height, stride, bits, byteOrder, r, g, b, std::span<const std::uint8_t>(bytes)};
}

TEST(X11PixelConversion, AssemblesPixelsInEitherByteOrderAndScalesEachMask) {
  // One orange pixel 0xff8000 in 32 bits, then padding to the stride.
  const std::vector<std::uint8_t> lsb = {0x00, 0x80, 0xff, 0x00, 0xee, 0xee, 0xee, 0xee};
  const std::vector<std::uint8_t> msb = {0x00, 0xff, 0x80, 0x00, 0xee, 0xee, 0xee, 0xee};
  for (const auto& [bytes, order] : {std::pair{lsb, 0}, std::pair{msb, 1}}) {
    const auto image = convertX11Pixels(bufferOf(bytes, 1, 1, 8, 32, order, 0xff0000, 0x00ff00, 0x0000ff));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0xff, 0x80, 0x00})) << order;
  }
  // 5-6-5: full channels map to 255, a half green to 130 (32 × 255 + 31) / 63.
  const std::vector<std::uint8_t> rgb565 = {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0x00, 0x04};
  const auto image = convertX11Pixels(bufferOf(rgb565, 4, 1, 8, 16, 0, 0xf800, 0x07e0, 0x001f));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 130, 0}));
  // 8 bits, 3-3-2.
  const std::vector<std::uint8_t> rgb332 = {0xe0, 0x03};
  const auto small = convertX11Pixels(bufferOf(rgb332, 2, 1, 2, 8, 0, 0xe0, 0x1c, 0x03));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
}

TEST(X11PixelConversion, RefusesLayoutsItCannotRead) {
  const std::vector<std::uint8_t> bytes(64, 0);
  struct Case {
    const char* name;
    X11PixelBuffer buffer;
  };
  const std::vector<Case> cases = {
      {"no width", bufferOf(bytes, 0, 1, 8, 32, 0, 0xff0000, 0xff00, 0xff)},
      {"12 bits", bufferOf(bytes, 2, 1, 8, 12, 0, 0xf00, 0xf0, 0xf)},
      {"zero mask", bufferOf(bytes, 2, 1, 8, 32, 0, 0xff0000, 0, 0xff)},
      {"stride below width", bufferOf(bytes, 3, 1, 8, 32, 0, 0xff0000, 0xff00, 0xff)},
      {"short data", bufferOf(bytes, 2, 9, 8, 32, 0, 0xff0000, 0xff00, 0xff)},
  };
  for (const auto& c : cases) EXPECT_FALSE(convertX11Pixels(c.buffer)) << c.name;
}

TEST(X11ScreenshotScaling, CapsTheLongestEdgeAndRoundsTheOther) {
  EXPECT_EQ(scaledSize(2560, 1440), (ImageSize{1280, 720}));
  EXPECT_EQ(scaledSize(1000, 3000), (ImageSize{427, 1280}));
  EXPECT_EQ(scaledSize(1280, 1280), (ImageSize{1280, 1280}));
  EXPECT_EQ(scaledSize(5000, 2), (ImageSize{1280, 1}));
  EXPECT_EQ(scaledSize(2562, 1), (ImageSize{1280, 1}));
}

TEST(X11ScreenshotScaling, AveragesTheSourcePixelsOfEachTarget) {
  // 4 × 2 black and white columns halve to 2 × 1 mid grey... at max edge 2.
  RgbImage image{4, 2, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t v = (x % 2 == 0) ? 0 : 255;
      image.pixels.insert(image.pixels.end(), {v, v, v});
    }
  }
  const RgbImage scaled = scaleToMaxEdge(image, 2);
  EXPECT_EQ(scaled.width, 2);
  EXPECT_EQ(scaled.height, 1);
  EXPECT_EQ(scaled.pixels, (std::vector<std::uint8_t>{128, 128, 128, 128, 128, 128}));
}

TEST(X11ScreenshotJpeg, EncodesABaselineJpegThatDecodesToThePixels) {
  RgbImage image{64, 48, {}};
  for (int i = 0; i < 64 * 48; ++i) image.pixels.insert(image.pixels.end(), {0x33, 0x66, 0xcc});
  const std::string jpeg = encodeBaselineJpeg(image);
  ASSERT_TRUE(hasJpegMarkers(jpeg));
  // Start of frame 0 (baseline), not 2 (progressive).
  EXPECT_NE(jpeg.find("\xff\xc0"), std::string::npos);
  EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width,
                                &height, &subsampling, &colorspace),
            0);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  std::vector<unsigned char> decoded(static_cast<std::size_t>(width) * height * 3);
  ASSERT_EQ(tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), decoded.data(),
                          width, 0, height, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  EXPECT_NEAR(decoded[0], 0x33, 3);
  EXPECT_NEAR(decoded[1], 0x66, 3);
  EXPECT_NEAR(decoded[2], 0xcc, 3);
}

TEST(X11ScreenshotJpeg, TheMarkerCheck) {
  EXPECT_TRUE(hasJpegMarkers(std::string("\xff\xd8\xff\xd9", 4)));
  EXPECT_FALSE(hasJpegMarkers(std::string("\xff\xd8\xd9", 3)));
  EXPECT_FALSE(hasJpegMarkers(std::string("\xff\xd8\x00\xff\xd8", 5)));
  EXPECT_FALSE(hasJpegMarkers(""));
}

}  // namespace
}  // namespace qv::tracking
