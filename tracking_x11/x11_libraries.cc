#include "tracking_x11/x11_libraries.h"

#include <dlfcn.h>

#include <mutex>

namespace qv::tracking {
namespace {

[[noreturn]] void unavailable(const char* soname, const char* reason) {
  throw X11LibraryUnavailable(std::string("The X library ") + soname + " could not be loaded: " +
                              (reason != nullptr ? reason : "unknown reason") + ".");
}

void* open(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) unavailable(soname, dlerror());
  return handle;
}

template <class F>
void bind(void* handle, const char* soname, const char* symbol, F& slot) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) unavailable(soname, dlerror());
  slot = reinterpret_cast<F>(address);
}

template <class F>
void bindOptional(void* handle, const char* symbol, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, symbol));
}

XlibFunctions loadXlib() {
  void* h = open(kXlibSoname);
  XlibFunctions f{};
  bind(h, kXlibSoname, "XOpenDisplay", f.openDisplay);
  bind(h, kXlibSoname, "XCloseDisplay", f.closeDisplay);
  bind(h, kXlibSoname, "XDefaultRootWindow", f.defaultRootWindow);
  bind(h, kXlibSoname, "XDefaultScreen", f.defaultScreen);
  bind(h, kXlibSoname, "XInternAtom", f.internAtom);
  bind(h, kXlibSoname, "XGetSelectionOwner", f.getSelectionOwner);
  bind(h, kXlibSoname, "XQueryExtension", f.queryExtension);
  bind(h, kXlibSoname, "XFree", f.free);
  bind(h, kXlibSoname, "XSetErrorHandler", f.setErrorHandler);
  bind(h, kXlibSoname, "XSetIOErrorHandler", f.setIOErrorHandler);
  bindOptional(h, "XSetIOErrorExitHandler", f.setIOErrorExitHandler);
  return f;
}

XcbFunctions loadXcb() {
  void* h = open(kXcbSoname);
  XcbFunctions f{};
  bind(h, kXcbSoname, "xcb_connect", f.connect);
  bind(h, kXcbSoname, "xcb_connection_has_error", f.connectionHasError);
  bind(h, kXcbSoname, "xcb_disconnect", f.disconnect);
  bind(h, kXcbSoname, "xcb_intern_atom", f.internAtom);
  bind(h, kXcbSoname, "xcb_intern_atom_reply", f.internAtomReply);
  bind(h, kXcbSoname, "xcb_get_property", f.getProperty);
  bind(h, kXcbSoname, "xcb_get_property_reply", f.getPropertyReply);
  bind(h, kXcbSoname, "xcb_get_property_value", f.getPropertyValue);
  bind(h, kXcbSoname, "xcb_get_property_value_length", f.getPropertyValueLength);
  bind(h, kXcbSoname, "xcb_change_window_attributes", f.changeWindowAttributes);
  bind(h, kXcbSoname, "xcb_poll_for_event", f.pollForEvent);
  bind(h, kXcbSoname, "xcb_flush", f.flush);
  return f;
}

XssFunctions loadXss() {
  void* h = open(kXssSoname);
  XssFunctions f{};
  bind(h, kXssSoname, "XScreenSaverQueryExtension", f.queryExtension);
  bind(h, kXssSoname, "XScreenSaverAllocInfo", f.allocInfo);
  bind(h, kXssSoname, "XScreenSaverQueryInfo", f.queryInfo);
  return f;
}

template <class T>
const T& loadOnce(T (*load)()) {
  static std::mutex mutex;
  static std::optional<T> loaded;
  std::lock_guard lock(mutex);
  if (!loaded) loaded = load();
  return *loaded;
}

}  // namespace

const XlibFunctions& xlib() { return loadOnce<XlibFunctions>(&loadXlib); }
const XcbFunctions& xcb() { return loadOnce<XcbFunctions>(&loadXcb); }
const XssFunctions& xss() { return loadOnce<XssFunctions>(&loadXss); }

}  // namespace qv::tracking
