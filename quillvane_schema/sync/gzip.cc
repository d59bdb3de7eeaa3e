#include "quillvane_schema/sync/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

namespace {

// windowBits 15 plus 16: a gzip wrapper, not a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kChunk = 64 * 1024;

// zlib counts in uInt; feed larger inputs in slices.
uInt sliceOf(std::size_t remaining) {
  return static_cast<uInt>(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
}

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  z_stream& operator*() { return stream_; }

 private:
  z_stream stream_{};
};

class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  z_stream& operator*() { return stream_; }

 private:
  z_stream stream_{};
};

[[noreturn]] void gzipError(const z_stream& stream, std::string_view fallback) {
  throw FormatException("Invalid gzip data: " +
                        std::string(stream.msg != nullptr ? stream.msg : fallback));
}

}  // namespace

std::string gzipCompress(std::string_view bytes) {
  Deflater deflater;
  z_stream& stream = *deflater;
  std::string out;
  out.resize(std::max<std::size_t>(kChunk, deflateBound(&stream, sliceOf(bytes.size()))));
  auto input = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t remaining = bytes.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (stream.avail_in == 0 && remaining > 0) {
      stream.next_in = const_cast<Bytef*>(input);
      stream.avail_in = sliceOf(remaining);
      input += stream.avail_in;
      remaining -= stream.avail_in;
    }
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    std::size_t written = stream.total_out;
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    stream.avail_out = sliceOf(out.size() - written);
    rc = deflate(&stream, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) gzipError(stream, "compression failed");
  }
  out.resize(stream.total_out);
  return out;
}

struct GzipReader::State {
  Inflater inflater;
  const Bytef* input = nullptr;
  std::size_t remaining = 0;
  std::size_t maxBytes = 0;
  std::size_t produced = 0;
  bool ended = false;
};

GzipReader::GzipReader(std::string_view gzip, std::size_t maxBytes) : state_(std::make_unique<State>()) {
  state_->input = reinterpret_cast<const Bytef*>(gzip.data());
  state_->remaining = gzip.size();
  state_->maxBytes = maxBytes;
}

GzipReader::~GzipReader() = default;

std::size_t GzipReader::read(char* out, std::size_t size) {
  State& s = *state_;
  z_stream& stream = *s.inflater;
  while (!s.ended) {
    if (stream.avail_in == 0) {
      if (s.remaining == 0) throw FormatException("Invalid gzip data: the stream is truncated");
      stream.next_in = const_cast<Bytef*>(s.input);
      stream.avail_in = sliceOf(s.remaining);
      s.input += stream.avail_in;
      s.remaining -= stream.avail_in;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = sliceOf(size);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
      gzipError(stream, "the stream is corrupt");
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    const std::size_t chunk = sliceOf(size) - stream.avail_out;
    if (chunk > s.maxBytes - s.produced) {
      throw SyncDataFormatException("Sync payload is larger than " + std::to_string(s.maxBytes) +
                                    " bytes when decompressed.");
    }
    s.produced += chunk;
    if (rc == Z_STREAM_END) {
      s.ended = true;
      if (stream.avail_in > 0 || s.remaining > 0) {
        throw FormatException("Invalid gzip data: bytes follow the end of the stream");
      }
    }
    if (chunk > 0) return chunk;
  }
  return 0;
}

std::string gzipDecompress(std::string_view gzip, std::size_t maxBytes) {
  GzipReader reader(gzip, maxBytes);
  std::string out;
  char buffer[kChunk];
  while (const std::size_t chunk = reader.read(buffer, sizeof buffer)) out.append(buffer, chunk);
  return out;
}

}  // namespace qv::schema
