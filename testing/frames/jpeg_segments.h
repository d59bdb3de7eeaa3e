// JPEG files built segment by segment, for tests of header readers: what a
// well-formed or a broken header looks like, without any image data.
#pragma once

#include <initializer_list>
#include <string>

namespace qv::test {

inline std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A start-of-frame segment (baseline unless `marker` says otherwise) of
// width x height.
inline std::string startOfFrame(int width, int height, int marker = 0xC0) {
  return bytesOf({0xFF, marker, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 0x03,
                  0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
}
inline std::string startOfScan() { return bytesOf({0xFF, 0xDA, 0x00, 0x08, 0x03, 0x01, 0x00, 0x02, 0x11, 0x00}); }
inline std::string app0() { return bytesOf({0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46}); }
// The segments between the start and end markers, with a little scan data.
inline std::string jpeg(const std::string& segments) {
  return bytesOf({0xFF, 0xD8}) + segments + bytesOf({0x12, 0x34, 0xFF, 0xD9});
}

}  // namespace qv::test
