#include "testing/frames/test_frames.h"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace qv::test {

std::string realJpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      pixel[0] = static_cast<unsigned char>(x * 255 / width);
      pixel[1] = static_cast<unsigned char>(y * 255 / height);
      pixel[2] = static_cast<unsigned char>((x ^ y) & 0xFF);
    }
  }
  std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), &tjDestroy);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(encoder.get(), pixels.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size,
                                 TJSAMP_420, 82, TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, &tjFree);
  if (status != 0) throw std::runtime_error("test JPEG encoding failed");
  return std::string(reinterpret_cast<const char*>(jpeg), size);
}

std::string jpegAnnouncing(int width, int height) {
  std::string bytes = realJpeg(64, 48);
  // The baseline start-of-frame: FF C0, length, precision, height, width.
  const std::size_t frame = bytes.find("\xFF\xC0", 2);
  if (frame == std::string::npos) throw std::runtime_error("test JPEG has no frame header");
  bytes[frame + 5] = static_cast<char>(height >> 8 & 0xFF);
  bytes[frame + 6] = static_cast<char>(height & 0xFF);
  bytes[frame + 7] = static_cast<char>(width >> 8 & 0xFF);
  bytes[frame + 8] = static_cast<char>(width & 0xFF);
  return bytes;
}

std::string truncatedJpeg() {
  const std::string bytes = realJpeg(640, 480);
  return bytes.substr(0, bytes.size() / 2);
}

std::string pngClaiming(int width, int height) {
  std::string bytes("\x89PNG\r\n\x1A\n", 8);
  bytes += std::string("\x00\x00\x00\x0DIHDR", 8);
  for (int value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift & 0xFF));
  }
  bytes += std::string("\x08\x02\x00\x00\x00", 5);
  bytes += std::string("\x00\x00\x00\x00", 4);
  return bytes;
}

std::string frameNamed(std::string_view name) {
  if (name == "real") return realJpeg(640, 480);
  if (name == "window") return realJpeg(1280, 800);
  if (name == "huge") return jpegAnnouncing(20000, 20000);
  if (name == "truncated") return truncatedJpeg();
  if (name == "png") return pngClaiming(100000, 100000);
  return {};
}

}  // namespace qv::test
