#include "quillvane_schema/sync/payload_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "quillvane_schema/sync/base32.h"
#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/gzip.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {
namespace {

using namespace std::string_literals;

struct Vector {
  std::string bytes;
  std::string base64;
  std::string base32;
};

// RFC 4648 section 10.
const std::vector<Vector> kRfcVectors = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

TEST(Base64Test, MatchesTheRfcVectorsBothWays) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(base64Encode(v.bytes), v.base64);
    EXPECT_EQ(base64Decode(v.base64), v.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
}

TEST(Base64Test, RefusesTextThatIsNotStandardBase64) {
  for (const std::string text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm_v", "Zm9 "}) {
    EXPECT_THROW(base64Decode(text), FormatException) << text;
  }
}

TEST(Base32Test, MatchesTheRfcVectorsBothWays) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(base32Encode(v.bytes), v.base32);
    EXPECT_EQ(base32Decode(v.base32), v.bytes);
  }
}

TEST(Base32Test, CompletesMissingPaddingAndRefusesOtherCharacters) {
  EXPECT_EQ(base32Decode("MZXW6YQ"), "foob");
  EXPECT_EQ(base32Decode("MZXW6"), "foo");
  for (const std::string text : {"mzxw6===", "MZXW1===", "MZ=W6===", "========", "MZXW6 =="}) {
    try {
      base32Decode(text);
      ADD_FAILURE() << text << " decoded";
    } catch (const FormatException& e) {
      EXPECT_STREQ(e.what(), "Invalid Base32 characters");
    }
  }
}

TEST(GzipTest, RoundTripWritesAGzipStream) {
  std::string text(200000, 'a');
  text += "tail with \0 bytes"s;
  std::string gzip = gzipCompress(text);
  ASSERT_GE(gzip.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gzip[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gzip[1]), 0x8b);
  EXPECT_EQ(gzipDecompress(gzip, text.size()), text);
  EXPECT_EQ(gzipDecompress(gzipCompress(""), 0), "");
}

TEST(GzipTest, RefusesBrokenStreams) {
  std::string gzip = gzipCompress("some text that is long enough to matter");
  std::string corrupt = gzip;
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string zlibOnly(compressBound(4), '\0');
  uLongf size = zlibOnly.size();
  ::compress(reinterpret_cast<Bytef*>(zlibOnly.data()), &size, reinterpret_cast<const Bytef*>("text"), 4);
  zlibOnly.resize(size);
  for (const std::string& bytes :
       {gzip.substr(0, gzip.size() - 3), gzip.substr(0, 5), std::string(), corrupt, zlibOnly,
        gzip + "x"}) {
    EXPECT_THROW(gzipDecompress(bytes, 1 << 20), FormatException);
  }
}

TEST(GzipTest, StopsAtTheSizeLimit) {
  std::string gzip = gzipCompress(std::string(100001, 'z'));
  EXPECT_EQ(gzipDecompress(gzip, 100001).size(), 100001u);
  EXPECT_THROW(gzipDecompress(gzip, 100000), SyncDataFormatException);
}

TEST(PayloadCodecTest, JsonTextRoundTrips) {
  std::string json = R"({"meta":{"version":6},"changeset":{"t":[{"title":"Café ☕ 𝄞"}]}})";
  std::string serialized = compressJsonString(json);
  EXPECT_EQ(serialized.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(decompressJsonString(serialized), json);
}

TEST(PayloadCodecTest, RefusesBytesThatAreNotUtf8) {
  for (const std::string& bytes : {"\xff"s, "a\xc3"s, "\xc0\xaf"s, "\xed\xa0\x80"s,
                                  "\xf4\x90\x80\x80"s, "\xe2\x82"s, "\x80"s}) {
    EXPECT_THROW(decompressJsonString(base64Encode(gzipCompress(bytes))), FormatException);
  }
  requireUtf8("plain \0 ascii, é, €, 𝄞"s);
}

// A gzip stream of `size` spaces, built without holding them all.
std::string gzipOfSpaces(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string block(1 << 20, ' ');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t left = size;;) {
    std::size_t take = std::min(left, block.size());
    left -= take;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    stream.avail_in = static_cast<uInt>(take);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      rc = deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&stream);
  return out;
}

TEST(PayloadCodecTest, OversizedPayloadIsRefusedWhileDecompressing) {
  std::string bomb = gzipOfSpaces(kMaxDecompressedPayloadBytes + 1);
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  EXPECT_THROW(decompressJsonString(base64Encode(bomb)), SyncDataFormatException);
}

}  // namespace
}  // namespace qv::schema
