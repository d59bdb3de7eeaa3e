// Frames of the loopback protocol (loopback_protocol.h) in both directions:
// the writer of the client's frames, always without payload, and the reader
// of the service's, which takes the socket's chunks into one buffer and
// hands out whole frames. Limits are checked from the header alone, before
// any body byte is waited for, so a hostile length never grows the buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

// A breach of the protocol that ends the connection; what() is the reason
// the connection ends with.
class LoopbackViolation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoopbackFrame {
  Json metadata;            // always an object
  std::string payload{};    // raw bytes, often empty
};

// Header, the JSON bytes of `metadata` and an empty payload. FormatError
// "outbound loopback frame exceeded bounds" when the JSON is empty or longer
// than the protocol allows.
std::string encodeLoopbackFrame(const Json& metadata);

class LoopbackFrameReader {
 public:
  // LoopbackViolation "loopback input exceeded bounds" when the buffer would
  // then hold more than two maximal frames.
  void append(std::string_view chunk);

  // The next whole frame, or none until more bytes arrive. Throws
  // LoopbackViolation: "loopback frame exceeded bounds" for a header out of
  // bounds, "malformed loopback metadata" for JSON that is not strict UTF-8,
  // does not parse or is not an object.
  std::optional<LoopbackFrame> next();

  std::size_t bufferedBytes() const { return buffer_.size() - start_; }

 private:
  void compact();

  std::string buffer_;
  std::size_t start_ = 0;  // where the unread bytes begin
};

}  // namespace qv::tracking
