// Real PNG and JPEG images for the AI note tests, made with the platform's
// encoders, and a JPEG padded with comment segments to an exact size.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>
#include <string>

#include "testing/frames/test_frames.h"

namespace qv::ai::test {

inline std::string realPng(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf == nullptr) throw std::runtime_error("no pixbuf");
  gdk_pixbuf_fill(pixbuf, 0x3366aaff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    g_clear_error(&error);
    throw std::runtime_error("PNG encoding failed");
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// A real 64 × 48 JPEG grown to exactly `size` bytes by comment segments
// after its start marker, which decoders skip.
inline std::string jpegOfSize(std::size_t size) {
  const std::string image = qv::test::realJpeg(64, 48);
  std::string padding;
  std::size_t missing = size - image.size();
  while (missing > 0) {
    if (missing < 4) throw std::runtime_error("cannot pad by fewer than 4 bytes");
    std::size_t segment = std::min<std::size_t>(missing, 65537);
    if (missing - segment > 0 && missing - segment < 4) segment -= 4;
    const std::size_t length = segment - 2;
    padding += "\xFF\xFE";
    padding += static_cast<char>(length >> 8);
    padding += static_cast<char>(length & 0xFF);
    padding += std::string(length - 2, 'c');
    missing -= segment;
  }
  return image.substr(0, 2) + padding + image.substr(2);
}

}  // namespace qv::ai::test
