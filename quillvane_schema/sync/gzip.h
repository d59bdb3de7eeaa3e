// One gzip stream (RFC 1952, deflate) through zlib. Decompression refuses
// anything but exactly one whole stream, and stops with a
// SyncDataFormatException as soon as the output would pass maxBytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::schema {

std::string gzipCompress(std::string_view bytes);
std::string gzipDecompress(std::string_view gzip, std::size_t maxBytes);

}  // namespace qv::schema
