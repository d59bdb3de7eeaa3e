#include "tracking_linux_host_integration/loopback_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "tracking_contracts/errors.h"
#include "tracking_linux_host_integration/loopback_protocol.h"

namespace qv::tracking {
namespace {

std::string header(std::uint32_t jsonBytes, std::uint32_t payloadBytes) {
  std::string bytes;
  for (std::uint32_t value : {jsonBytes, payloadBytes}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift & 0xFF));
  }
  return bytes;
}

std::string frame(std::string_view json, std::string_view payload = {}) {
  return header(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(payload.size())) +
         std::string(json) + std::string(payload);
}

std::string violationOf(LoopbackFrameReader& reader) {
  try {
    reader.next();
    return "";
  } catch (const LoopbackViolation& violation) {
    return violation.what();
  }
}

TEST(LoopbackFrameTest, ClientFramesAreHeaderJsonAndNoPayload) {
  const Json metadata = Json::parse(R"({"type":"health","requestId":"health-1-1"})");
  const std::string bytes = encodeLoopbackFrame(metadata);
  EXPECT_EQ(bytes, frame(metadata.dump()));
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
}

TEST(LoopbackFrameTest, AnOutboundFrameOverTheLimitIsRefused) {
  Json metadata = Json::object();
  metadata["type"] = "capture";
  metadata["windowUuid"] = std::string(kMaxLoopbackJsonBytes, 'w');
  EXPECT_THROW(encodeLoopbackFrame(metadata), FormatError);
}

TEST(LoopbackFrameTest, FramesArriveWholeAcrossAnySplitOfChunks) {
  const std::string bytes = frame(R"({"type":"screenshot","requestId":"a"})", "\xFF\xD8\xFF\xD9") +
                            frame(R"({"type":"event","sequence":1,"payload":{}})");
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    LoopbackFrameReader reader;
    std::vector<LoopbackFrame> frames;
    for (std::string_view part : {std::string_view(bytes).substr(0, split), std::string_view(bytes).substr(split)}) {
      reader.append(part);
      while (std::optional<LoopbackFrame> next = reader.next()) frames.push_back(std::move(*next));
    }
    ASSERT_EQ(frames.size(), 2u) << "split at " << split;
    EXPECT_EQ(frames[0].metadata["requestId"], "a");
    EXPECT_EQ(frames[0].payload, "\xFF\xD8\xFF\xD9");
    EXPECT_EQ(frames[1].metadata["type"], "event");
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(reader.bufferedBytes(), 0u);
  }
}

TEST(LoopbackFrameTest, AHeaderOutOfBoundsIsRefusedBeforeAnyBodyByte) {
  const std::pair<std::uint32_t, std::uint32_t> headers[] = {
      {65537, 0}, {0, 0}, {10, 2 * 1024 * 1024 + 1}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& [jsonBytes, payloadBytes] : headers) {
    LoopbackFrameReader reader;
    reader.append(header(jsonBytes, payloadBytes));
    EXPECT_EQ(violationOf(reader), "loopback frame exceeded bounds") << jsonBytes << "/" << payloadBytes;
  }
  LoopbackFrameReader largest;
  largest.append(header(65536, 2 * 1024 * 1024));
  EXPECT_EQ(largest.next(), std::nullopt);
}

TEST(LoopbackFrameTest, MetadataMustBeStrictUtf8JsonObject) {
  const std::string bodies[] = {"[1,2]", "\"text\"", "{\"type\":", "{\"type\":\"ev\xC0\xAFnt\"}",
                                "{\"type\":\"\xED\xA0\x80\"}", std::string(40, '[') + std::string(40, ']')};
  for (const std::string& body : bodies) {
    LoopbackFrameReader reader;
    reader.append(frame(body));
    EXPECT_EQ(violationOf(reader), "malformed loopback metadata") << body;
  }
}

TEST(LoopbackFrameTest, InputBeyondTwoMaximalFramesIsRefused) {
  LoopbackFrameReader reader;
  reader.append(std::string(kMaxLoopbackInputBytes, 'x'));
  EXPECT_THROW(reader.append("y"), LoopbackViolation);
  try {
    reader.append("y");
  } catch (const LoopbackViolation& violation) {
    EXPECT_STREQ(violation.what(), "loopback input exceeded bounds");
  }
}

}  // namespace
}  // namespace qv::tracking
