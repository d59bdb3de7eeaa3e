#include "quillvane_schema/sync/payload_codec.h"

#include <cstdint>
#include <cstring>

#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/gzip.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {

namespace {

[[noreturn]] void notUtf8(std::size_t offset) {
  throw FormatException("Invalid UTF-8 byte at offset " + std::to_string(offset));
}

}  // namespace

std::string compressJsonString(std::string_view json) {
  requireUtf8(json);
  return base64Encode(gzipCompress(json));
}

std::string decompressJsonString(std::string_view serialized) {
  std::string json = gzipDecompress(base64Decode(serialized), kMaxDecompressedPayloadBytes);
  requireUtf8(json);
  return json;
}

void requireUtf8(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: documents are mostly ASCII.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      notUtf8(i);
    }
    if (i + length > bytes.size()) notUtf8(bytes.size());
    if (at(i + 1) < low || at(i + 1) > high) notUtf8(i + 1);
    for (std::size_t k = 2; k < length; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) notUtf8(i + k);
    }
    i += length;
  }
}

}  // namespace qv::schema
