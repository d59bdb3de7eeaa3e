#include "tracking_linux_host_integration/loopback_frame.h"

#include <cstdint>

#include "base/text/utf8.h"
#include "tracking_contracts/errors.h"
#include "tracking_linux_host_integration/loopback_protocol.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kMalformed = "malformed loopback metadata";
// An event's payload may nest as deep as any payload the capture records
// read; the frame adds its own level around it.
constexpr std::size_t kMetadataDepthLimit = kPayloadJsonDepthLimit + 2;
// Read bytes are dropped from the buffer's front once this many gathered.
constexpr std::size_t kCompactAfterBytes = 64 * 1024;

void putUint32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xFF));
}

std::uint32_t readUint32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

bool isStrictUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

Json parseMetadata(std::string_view text) {
  if (!isStrictUtf8(text) || !jsonNestsWithin(text, kMetadataDepthLimit)) throw LoopbackViolation(std::string(kMalformed));
  Json metadata = Json::parse(text, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) throw LoopbackViolation(std::string(kMalformed));
  return metadata;
}

}  // namespace

std::string encodeLoopbackFrame(const Json& metadata) {
  const std::string json = metadata.dump();
  if (json.empty() || json.size() > kMaxLoopbackJsonBytes) {
    throw FormatError("outbound loopback frame exceeded bounds");
  }
  std::string frame;
  frame.reserve(kLoopbackFrameHeaderBytes + json.size());
  putUint32(frame, static_cast<std::uint32_t>(json.size()));
  putUint32(frame, 0);
  frame += json;
  return frame;
}

void LoopbackFrameReader::append(std::string_view chunk) {
  if (bufferedBytes() + chunk.size() > kMaxLoopbackInputBytes) {
    throw LoopbackViolation("loopback input exceeded bounds");
  }
  buffer_.append(chunk);
}

std::optional<LoopbackFrame> LoopbackFrameReader::next() {
  const std::string_view unread = std::string_view(buffer_).substr(start_);
  if (unread.size() < kLoopbackFrameHeaderBytes) {
    compact();
    return std::nullopt;
  }
  const std::size_t jsonBytes = readUint32(unread);
  const std::size_t payloadBytes = readUint32(unread.substr(4));
  if (jsonBytes == 0 || jsonBytes > kMaxLoopbackJsonBytes || payloadBytes > kMaxLoopbackPayloadBytes) {
    throw LoopbackViolation("loopback frame exceeded bounds");
  }
  const std::size_t frameBytes = kLoopbackFrameHeaderBytes + jsonBytes + payloadBytes;
  if (unread.size() < frameBytes) {
    compact();
    return std::nullopt;
  }
  start_ += frameBytes;
  LoopbackFrame frame{parseMetadata(unread.substr(kLoopbackFrameHeaderBytes, jsonBytes)),
                      std::string(unread.substr(kLoopbackFrameHeaderBytes + jsonBytes, payloadBytes))};
  if (start_ >= kCompactAfterBytes) compact();
  return frame;
}

void LoopbackFrameReader::compact() {
  buffer_.erase(0, start_);
  start_ = 0;
}

}  // namespace qv::tracking
