// Screenshot frames for the stand-ins and the tests: real JPEGs made with
// libturbojpeg, and the hostile kinds a helper or service could send
// instead. No gtest here: the helper stand-ins link it.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// A baseline JPEG of width × height (a gradient, so it is not trivially
// small).
std::string realJpeg(int width, int height);

// A real JPEG whose frame header was rewritten to announce width × height:
// a decoder given it would allocate for that size (a decompression bomb).
std::string jpegAnnouncing(int width, int height);

// The first half of a real JPEG (no end marker).
std::string truncatedJpeg();

// The 8-byte PNG signature and an IHDR chunk claiming width × height.
std::string pngClaiming(int width, int height);

// Frames by name, for scripts of the stand-ins: "real" (640×480), "huge"
// (a header of 20000×20000), "truncated", "png" (claims 100000×100000),
// "window" (1280×800). Empty for other names.
std::string frameNamed(std::string_view name);

}  // namespace qv::test
