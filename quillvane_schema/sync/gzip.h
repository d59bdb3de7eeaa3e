// One gzip stream (RFC 1952, deflate) through zlib. Decompression refuses
// anything but exactly one whole stream, and stops with a
// SyncDataFormatException as soon as the output would pass maxBytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv::schema {

std::string gzipCompress(std::string_view bytes);
std::string gzipDecompress(std::string_view gzip, std::size_t maxBytes);

// Decompresses one gzip stream piece by piece, so that a reader can refuse a
// payload before all of it has been inflated. The input must outlive it.
class GzipReader {
 public:
  GzipReader(std::string_view gzip, std::size_t maxBytes);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills up to `size` bytes; answers how many, 0 once the stream has ended
  // (after checking that nothing follows it). Throws as gzipDecompress does.
  std::size_t read(char* out, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::schema
