// Raw zlib gzip compress + inflate of a buffer: the baseline the changeset
// and sync-document benchmarks compare their own encoding against.
#pragma once

#include <zlib.h>

#include <string>

namespace qv::bench {

// One gzip stream of the bytes, at zlib's default level.
inline std::string rawGzip(const std::string& bytes) {
  z_stream deflater{};
  deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string gzip(deflateBound(&deflater, bytes.size()), '\0');
  deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  deflater.avail_in = static_cast<uInt>(bytes.size());
  deflater.next_out = reinterpret_cast<Bytef*>(gzip.data());
  deflater.avail_out = static_cast<uInt>(gzip.size());
  deflate(&deflater, Z_FINISH);
  gzip.resize(deflater.total_out);
  deflateEnd(&deflater);
  return gzip;
}

inline std::string rawGzipRoundTrip(const std::string& bytes) {
  std::string gzip = rawGzip(bytes);
  z_stream inflater{};
  inflateInit2(&inflater, 15 + 16);
  std::string out(bytes.size(), '\0');
  inflater.next_in = reinterpret_cast<Bytef*>(gzip.data());
  inflater.avail_in = static_cast<uInt>(gzip.size());
  inflater.next_out = reinterpret_cast<Bytef*>(out.data());
  inflater.avail_out = static_cast<uInt>(out.size());
  inflate(&inflater, Z_FINISH);
  inflateEnd(&inflater);
  return out;
}

}  // namespace qv::bench
