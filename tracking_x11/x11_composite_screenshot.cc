#include "tracking_x11/x11_composite_screenshot.h"

#include <dlfcn.h>

#include <initializer_list>

namespace qv::tracking {
namespace {

// Loaded and kept: Xlib must never be unloaded once used (x11_libraries.h).
bool libraryHas(const char* soname, std::initializer_list<const char*> symbols) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  for (const char* symbol : symbols) {
    if (dlsym(library, symbol) == nullptr) return false;
  }
  return true;
}

}  // namespace

bool X11NativeCompositeScreenshotBackend::isRuntimeAvailable() {
  return libraryHas("libX11.so.6", {"XGetImage"}) &&
         libraryHas("libXcomposite.so.1",
                    {"XCompositeNameWindowPixmap", "XCompositeRedirectWindow", "XCompositeUnredirectWindow"});
}

}  // namespace qv::tracking
