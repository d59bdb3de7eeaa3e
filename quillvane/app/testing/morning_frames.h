// Screenshots of the scripted morning's windows, written into a profile's
// screenshot cache as the capture host's writer stores them, while the
// bundle is closed; and the colour of an encoded picture, to tell which
// frame went where.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/time/instant.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "tracking_contracts/screenshot_cache_key.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::test {

// A JPEG of one colour (0xRRGGBBAA), as the capture host stores a window.
inline std::string jpegOf(int width, int height, std::uint32_t rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string bytes = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return bytes;
}

// The screenshot of the morning's `index`-th focus change (from 1), taken a
// second after it, 320 x 200, in the profile's screenshot cache. `at` gives
// the instant (seconds since the epoch) of a number of minutes after 01:30.
inline void putMorningFrame(const std::filesystem::path& profile, int index, std::uint32_t rgba,
                            const std::function<std::int64_t(int minutes)>& at) {
  const std::filesystem::path root = profile / "autotracking" / "screenshots";
  std::filesystem::create_directories(root);
  tracking::ScreenshotSideCacheStore cache =
      tracking::ScreenshotSideCacheStore::file(root / "index.sqlite", tracking::FileScreenshotCacheBackend(root));
  const std::string eventId = "morning-" + std::to_string(index);
  const Instant observed = Instant::fromMicros(at(kMorning[index - 1].minutes) * std::int64_t{1'000'000});
  tracking::ScreenshotReference reference;
  reference.cacheKey = tracking::screenshotCacheKeyForEvent("b", "linux.x11", index, eventId);
  reference.capturedAt = observed + std::chrono::seconds(1);
  reference.windowUuid = "window-" + std::to_string(index);
  reference.eventId = eventId;
  reference.collectorKey = "linux.x11";
  reference.collectorSequence = index;
  reference.bootSessionId = "b";
  reference.observedAt = observed;
  reference.width = 320;
  reference.height = 200;
  cache.put(reference, jpegOf(320, 200, rgba), std::nullopt);
  cache.close();
}

// The size and middle colour (0xRRGGBB) of an encoded picture; null when it
// does not decode.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::uint32_t middle = 0;
};
inline std::optional<DecodedPicture> decodePicture(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                               nullptr) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<DecodedPicture> picture;
  if (pixbuf != nullptr && gdk_pixbuf_get_n_channels(pixbuf) >= 3) {
    DecodedPicture decoded;
    decoded.width = gdk_pixbuf_get_width(pixbuf);
    decoded.height = gdk_pixbuf_get_height(pixbuf);
    const guchar* pixel = gdk_pixbuf_get_pixels(pixbuf) + (decoded.height / 2) * gdk_pixbuf_get_rowstride(pixbuf) +
                          (decoded.width / 2) * gdk_pixbuf_get_n_channels(pixbuf);
    decoded.middle = static_cast<std::uint32_t>(pixel[0] << 16 | pixel[1] << 8 | pixel[2]);
    picture = decoded;
  }
  g_object_unref(loader);
  return picture;
}

}  // namespace qv::test
