// x11_composite_capture_worker DISPLAY WINDOW
// Captures one window through the Composite extension, in a process of its
// own: Xlib's error handler is process-wide, so trapping X errors here never
// swaps the handler of a GTK display in the application. Writes one line,
// "reason <name>" or "capture <window> <width> <height> <microseconds>
// <path>" (the pixmap's path: existing or temporary), followed for a capture
// by the JPEG bytes. Exit status 0 when it wrote an outcome, 2 on usage
// errors.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "tracking_x11/x11_screenshot_image.h"

namespace {

using namespace qv::tracking;

struct Outcome {
  std::string reason;
  std::string jpeg;
  unsigned long window = 0;
  int width = 0;
  int height = 0;
  bool temporary = false;
};

Outcome because(const char* reason) { return Outcome{reason, {}, 0, 0, 0, false}; }

template <class F>
F bind(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<F>(symbol);
}

struct Bindings {
  decltype(&XOpenDisplay) openDisplay;
  decltype(&XCloseDisplay) closeDisplay;
  decltype(&XDefaultRootWindow) defaultRootWindow;
  decltype(&XInternAtom) internAtom;
  decltype(&XGetWindowProperty) getWindowProperty;
  decltype(&XFree) free;
  decltype(&XGetWindowAttributes) getWindowAttributes;
  decltype(&XGetImage) getImage;
  // A macro over the image's own destructor in Xlib.
  int (*destroyImage)(XImage*);
  decltype(&XSync) sync;
  decltype(&XSetErrorHandler) setErrorHandler;
  decltype(&XFreePixmap) freePixmap;
  decltype(&XCompositeNameWindowPixmap) nameWindowPixmap;
  decltype(&XCompositeRedirectWindow) redirectWindow;
  decltype(&XCompositeUnredirectWindow) unredirectWindow;
  Display* display = nullptr;
};

std::optional<Bindings> openBindings(const char* displayName) {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  void* composite = dlopen("libXcomposite.so.1", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr || composite == nullptr) return std::nullopt;
  Bindings b{};
  try {
    b.openDisplay = bind<decltype(&XOpenDisplay)>(x11, "XOpenDisplay");
    b.closeDisplay = bind<decltype(&XCloseDisplay)>(x11, "XCloseDisplay");
    b.defaultRootWindow = bind<decltype(&XDefaultRootWindow)>(x11, "XDefaultRootWindow");
    b.internAtom = bind<decltype(&XInternAtom)>(x11, "XInternAtom");
    b.getWindowProperty = bind<decltype(&XGetWindowProperty)>(x11, "XGetWindowProperty");
    b.free = bind<decltype(&XFree)>(x11, "XFree");
    b.getWindowAttributes = bind<decltype(&XGetWindowAttributes)>(x11, "XGetWindowAttributes");
    b.getImage = bind<decltype(&XGetImage)>(x11, "XGetImage");
    b.destroyImage = [](XImage* image) { return image->f.destroy_image(image); };
    b.sync = bind<decltype(&XSync)>(x11, "XSync");
    b.setErrorHandler = bind<decltype(&XSetErrorHandler)>(x11, "XSetErrorHandler");
    b.freePixmap = bind<decltype(&XFreePixmap)>(x11, "XFreePixmap");
    b.nameWindowPixmap = bind<decltype(&XCompositeNameWindowPixmap)>(composite, "XCompositeNameWindowPixmap");
    b.redirectWindow = bind<decltype(&XCompositeRedirectWindow)>(composite, "XCompositeRedirectWindow");
    b.unredirectWindow = bind<decltype(&XCompositeUnredirectWindow)>(composite, "XCompositeUnredirectWindow");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  b.display = b.openDisplay(displayName);
  if (b.display == nullptr) return std::nullopt;
  // The server answers naming requests only once the client announced the
  // version it speaks.
  if (auto queryVersion = reinterpret_cast<decltype(&XCompositeQueryVersion)>(dlsym(composite, "XCompositeQueryVersion"))) {
    int major = 0;
    int minor = 4;
    queryVersion(b.display, &major, &minor);
  }
  return b;
}

int recordedError = 0;

int recordError(Display*, XErrorEvent* event) {
  recordedError = event->error_code;
  return 0;
}

// The X error code of one request, 0 for none.
int trapped(Bindings& b, const std::function<void()>& request) {
  b.sync(b.display, False);
  recordedError = 0;
  XErrorHandler previous = b.setErrorHandler(&recordError);
  try {
    request();
    b.sync(b.display, False);
  } catch (...) {
    b.setErrorHandler(previous);
    throw;
  }
  b.setErrorHandler(previous);
  return recordedError;
}

Window activeWindow(Bindings& b, Window root) {
  const Atom atom = b.internAtom(b.display, "_NET_ACTIVE_WINDOW", True);
  if (atom == 0) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  const int status = b.getWindowProperty(b.display, root, atom, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                         &after, &data);
  if (status == Success && format == 32 && items == 1 && data != nullptr) {
    active = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
  }
  if (data != nullptr) b.free(data);
  return active;
}

struct Lease {
  Bindings* b;
  Pixmap pixmap = 0;
  bool temporary = false;
  Window window = 0;
  bool released = false;

  void release() {
    if (released) return;
    released = true;
    try {
      trapped(*b, [&] { b->freePixmap(b->display, pixmap); });
    } catch (...) {
    }
    if (temporary) trapped(*b, [&] { b->unredirectWindow(b->display, window, CompositeRedirectAutomatic); });
  }
  Lease(Bindings* bindings, Pixmap named, bool redirected, Window of)
      : b(bindings), pixmap(named), temporary(redirected), window(of) {}
  // A moved-from lease releases nothing.
  Lease(Lease&& other) noexcept
      : b(other.b), pixmap(other.pixmap), temporary(other.temporary), window(other.window), released(other.released) {
    other.released = true;
  }
  Lease& operator=(Lease&&) = delete;
  ~Lease() { release(); }
};

Pixmap namePixmap(Bindings& b, Window window) {
  Pixmap pixmap = 0;
  if (trapped(b, [&] { pixmap = b.nameWindowPixmap(b.display, window); }) != 0) return 0;
  return pixmap;
}

std::optional<Lease> acquireLease(Bindings& b, Window window) {
  if (Pixmap existing = namePixmap(b, window); existing != 0) return Lease{&b, existing, false, window};
  if (trapped(b, [&] { b.redirectWindow(b.display, window, CompositeRedirectAutomatic); }) != 0) return std::nullopt;
  if (Pixmap pixmap = namePixmap(b, window); pixmap != 0) return Lease{&b, pixmap, true, window};
  trapped(b, [&] { b.unredirectWindow(b.display, window, CompositeRedirectAutomatic); });
  return std::nullopt;
}

Outcome captureWith(Bindings& b, Window window) {
  const Window root = b.defaultRootWindow(b.display);
  if (window == 0 || window == root) return because("windowGone");
  XWindowAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  Status status = 0;
  if (trapped(b, [&] { status = b.getWindowAttributes(b.display, window, &attributes); }) != 0 || status == 0) {
    return because("windowGone");
  }
  if (activeWindow(b, root) != window || attributes.map_state != IsViewable || attributes.width <= 0 ||
      attributes.height <= 0) {
    return because("windowGone");
  }
  std::optional<Lease> lease = acquireLease(b, window);
  if (!lease) return because("captureDenied");
  if (activeWindow(b, root) != window) return because("windowGone");
  XImage* image = nullptr;
  const int error = trapped(b, [&] {
    image = b.getImage(b.display, lease->pixmap, 0, 0, static_cast<unsigned>(attributes.width),
                       static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  });
  struct ImageOwner {
    Bindings& b;
    XImage*& image;
    ~ImageOwner() {
      if (image != nullptr) b.destroyImage(image);
    }
  } owner{b, image};
  if (error != 0 || image == nullptr || image->data == nullptr) {
    std::fprintf(stderr, "x11_composite_capture_worker: no image (X error %d)\n", error);
    return because("emptyFrame");
  }
  unsigned long red = image->red_mask;
  unsigned long green = image->green_mask;
  unsigned long blue = image->blue_mask;
  Visual* visual = attributes.visual;
  if (red == 0) red = visual != nullptr ? visual->red_mask : 0;
  if (green == 0) green = visual != nullptr ? visual->green_mask : 0;
  if (blue == 0) blue = visual != nullptr ? visual->blue_mask : 0;
  if (image->bytes_per_line <= 0 || image->height <= 0) return because("helperFailure");
  X11PixelBuffer buffer{image->width,
                        image->height,
                        image->bytes_per_line,
                        image->bits_per_pixel,
                        image->byte_order == LSBFirst ? 0 : 1,
                        static_cast<std::uint32_t>(red),
                        static_cast<std::uint32_t>(green),
                        static_cast<std::uint32_t>(blue),
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image->data),
                                                      static_cast<std::size_t>(image->bytes_per_line) *
                                                          static_cast<std::size_t>(image->height))};
  std::optional<RgbImage> rgb = convertX11Pixels(buffer);
  if (!rgb) return because("helperFailure");
  const RgbImage scaled = scaleToMaxEdge(*rgb);
  std::string jpeg = encodeBaselineJpeg(scaled);
  if (!hasJpegMarkers(jpeg)) return because("helperFailure");
  return Outcome{"", std::move(jpeg), window, scaled.width, scaled.height, lease->temporary};
}

Outcome capture(const char* displayName, unsigned long window) {
  std::optional<Bindings> b = openBindings(displayName);
  if (!b) return because("helperFailure");
  Outcome outcome;
  try {
    outcome = captureWith(*b, window);
  } catch (...) {
    outcome = because("helperFailure");
  }
  b->closeDisplay(b->display);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: x11_composite_capture_worker DISPLAY WINDOW\n";
    return 2;
  }
  const auto window = parseX11WindowUuid(argv[2]);
  if (!window) {
    std::cerr << "usage: x11_composite_capture_worker DISPLAY WINDOW\n";
    return 2;
  }
  const char* displayName = std::strlen(argv[1]) == 0 ? nullptr : argv[1];
  const Outcome outcome = capture(displayName, static_cast<unsigned long>(*window));
  if (!outcome.reason.empty()) {
    std::printf("reason %s\n", outcome.reason.c_str());
    return 0;
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::printf("capture %lu %d %d %lld %s\n", outcome.window, outcome.width, outcome.height,
              static_cast<long long>(micros), outcome.temporary ? "temporary" : "existing");
  std::fwrite(outcome.jpeg.data(), 1, outcome.jpeg.size(), stdout);
  std::fflush(stdout);
  return 0;
}
