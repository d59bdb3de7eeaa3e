// The serialized text of a sync document: JSON text as UTF-8, in one gzip
// stream, in base64. Pure functions of their input, safe to run on a
// background thread (runInBackground) for large payloads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::schema {

// The most a payload may take once decompressed. A larger one is refused
// before it is held in memory whole.
inline constexpr std::size_t kMaxDecompressedPayloadBytes = std::size_t{256} * 1024 * 1024;

// JSON text -> base64(gzip(UTF-8)).
std::string compressJsonString(std::string_view json);

// The reverse. Text that is not base64, bytes that are not one gzip stream
// and bytes that are not UTF-8 raise FormatException; a payload above
// kMaxDecompressedPayloadBytes raises SyncDataFormatException.
std::string decompressJsonString(std::string_view serialized);

// Throws FormatException at the first byte that does not continue valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
void requireUtf8(std::string_view bytes);

}  // namespace qv::schema
