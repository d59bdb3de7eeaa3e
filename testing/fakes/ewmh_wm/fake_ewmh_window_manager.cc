#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"

#include <dlfcn.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace qv::test {

std::string wmClassBytesFor(std::string_view className) {
  std::string instance(className);
  std::transform(instance.begin(), instance.end(), instance.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string bytes = instance;
  bytes.push_back('\0');
  bytes.append(className);
  bytes.push_back('\0');
  return bytes;
}

FakeWindowSpec windowSpecFromArgument(std::string_view argument) {
  FakeWindowSpec spec;
  const std::size_t colon = argument.find(':');
  const std::string_view className = argument.substr(0, colon);
  spec.wmClassBytes = wmClassBytesFor(className);
  spec.netWmName = colon == std::string_view::npos ? std::string(className) : std::string(argument.substr(colon + 1));
  return spec;
}

void holdSessionDisplayOpen() {
  static auto* held = new std::map<std::string, xcb_connection_t*>();
  const char* display = std::getenv("DISPLAY");
  const std::string name = display != nullptr ? display : "";
  if (held->count(name) == 0) (*held)[name] = xcb_connect(nullptr, nullptr);
}

// An Xlib client of the display with the few Composite calls a compositing
// manager makes. Xlib's own header is not included: its bare macros (None,
// Status...) would reach whatever is compiled after this file.
class FakeEwmhWindowManager::CompositeClient {
 public:
  using Display = struct _XDisplay;
  using ErrorHandler = int (*)(Display*, void*);

  explicit CompositeClient(const std::string& displayName) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* composite = dlopen("libXcomposite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr || composite == nullptr) throw std::runtime_error("fake window manager: no libXcomposite");
    bind(x11, "XOpenDisplay", open_);
    bind(x11, "XCloseDisplay", close_);
    bind(x11, "XSync", sync_);
    bind(x11, "XSetErrorHandler", set_error_handler_);
    bind(x11, "XFreePixmap", free_pixmap_);
    bind(composite, "XCompositeQueryVersion", query_version_);
    bind(composite, "XCompositeRedirectSubwindows", redirect_subwindows_);
    bind(composite, "XCompositeNameWindowPixmap", name_window_pixmap_);
    display_ = open_(displayName.empty() ? nullptr : displayName.c_str());
    if (display_ == nullptr) throw std::runtime_error("fake window manager: cannot open \"" + displayName + "\"");
    int major = 0;
    int minor = 4;
    query_version_(display_, &major, &minor);
  }
  // Closing the connection ends its redirections.
  ~CompositeClient() { close_(display_); }
  CompositeClient(const CompositeClient&) = delete;
  CompositeClient& operator=(const CompositeClient&) = delete;

  // The X error code of `request`, 0 for none.
  template <class F>
  int trapped(F request) {
    sync_(display_, 0);
    recorded_error_ = 0;
    ErrorHandler previous = set_error_handler_(&record);
    request();
    sync_(display_, 0);
    set_error_handler_(previous);
    return recorded_error_;
  }

  void redirectSubwindows(std::uint32_t root) {
    constexpr int kManual = 1;
    if (trapped([&] { redirect_subwindows_(display_, root, kManual); }) != 0) {
      throw std::runtime_error("fake window manager: the root is redirected already");
    }
  }

  bool canNamePixmap(std::uint32_t window) {
    unsigned long pixmap = 0;
    if (trapped([&] { pixmap = name_window_pixmap_(display_, window); }) != 0 || pixmap == 0) return false;
    free_pixmap_(display_, pixmap);
    sync_(display_, 0);
    return true;
  }

 private:
  template <class F>
  static void bind(void* library, const char* name, F& slot) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("fake window manager: no ") + name);
    slot = reinterpret_cast<F>(symbol);
  }
  static int record(Display*, void* event) {
    // XErrorEvent: type, display, resourceid, serial, then the error code.
    struct Head {
      int type;
      Display* display;
      unsigned long resource;
      unsigned long serial;
      unsigned char errorCode;
    };
    recorded_error_ = static_cast<const Head*>(event)->errorCode;
    return 0;
  }

  static inline int recorded_error_ = 0;
  Display* (*open_)(const char*) = nullptr;
  int (*close_)(Display*) = nullptr;
  int (*sync_)(Display*, int) = nullptr;
  ErrorHandler (*set_error_handler_)(ErrorHandler) = nullptr;
  int (*free_pixmap_)(Display*, unsigned long) = nullptr;
  int (*query_version_)(Display*, int*, int*) = nullptr;
  void (*redirect_subwindows_)(Display*, unsigned long, int) = nullptr;
  unsigned long (*name_window_pixmap_)(Display*, unsigned long) = nullptr;
  Display* display_ = nullptr;
};

namespace {

xcb_connection_t* connectTo(const std::string& display) {
  if (display.empty()) {
    holdSessionDisplayOpen();
    return xcb_connect(nullptr, nullptr);
  }
  return xcb_connect(display.c_str(), nullptr);
}

}  // namespace

FakeEwmhWindowManager::FakeEwmhWindowManager(const std::string& display)
    : display_(display), connection_(connectTo(display)) {
  if (xcb_connection_has_error(connection_) != 0) {
    xcb_disconnect(connection_);
    throw std::runtime_error("fake window manager: cannot open display \"" + display + "\"");
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  check_window_ = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, check_window_, root_, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  setCardinals(root_, "_NET_SUPPORTING_WM_CHECK", {check_window_});
  setCardinals(check_window_, "_NET_SUPPORTING_WM_CHECK", {check_window_});
  setBytes(check_window_, "_NET_WM_NAME", "UTF8_STRING", "fake-ewmh-wm");
  std::vector<std::uint32_t> supported;
  for (const char* name : {"_NET_ACTIVE_WINDOW", "_NET_WM_NAME", "_NET_WM_PID", "_NET_WM_DESKTOP", "_NET_WM_STATE",
                           "_NET_WM_STATE_FULLSCREEN", "_NET_SUPPORTING_WM_CHECK"}) {
    supported.push_back(atom(name));
  }
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(supported.size()), supported.data());
  clearActive();
}

FakeEwmhWindowManager::~FakeEwmhWindowManager() {
  composite_.reset();
  // A server that went away took everything with it.
  try {
    if (xcb_connection_has_error(connection_) == 0) {
      for (const char* name : {"_NET_ACTIVE_WINDOW", "_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK"}) {
        xcb_delete_property(connection_, root_, atom(name));
      }
      for (std::uint32_t window : windows_) xcb_destroy_window(connection_, window);
      xcb_destroy_window(connection_, check_window_);
      sync();
    }
  } catch (const std::exception&) {
  }
  xcb_disconnect(connection_);
}

FakeEwmhWindowManager::CompositeClient& FakeEwmhWindowManager::compositeClient() {
  if (!composite_) composite_ = std::make_unique<CompositeClient>(display_);
  return *composite_;
}

void FakeEwmhWindowManager::redirectSubwindows() { compositeClient().redirectSubwindows(root_); }

bool FakeEwmhWindowManager::isRedirected(std::uint32_t window) { return compositeClient().canNamePixmap(window); }

std::uint32_t FakeEwmhWindowManager::atom(std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (reply == nullptr) throw std::runtime_error("fake window manager: cannot intern " + std::string(name));
  const std::uint32_t value = reply->atom;
  std::free(reply);
  return value;
}

// A round trip: every request before it has been handled by the server.
void FakeEwmhWindowManager::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

std::uint32_t FakeEwmhWindowManager::addWindow(const FakeWindowSpec& spec, bool activateIt) {
  const int offset = static_cast<int>(windows_.size() % 8) * 24;
  const std::uint32_t window = xcb_generate_id(connection_);
  const std::uint32_t background[] = {spec.pixel};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, static_cast<std::int16_t>(40 + offset),
                    static_cast<std::int16_t>(40 + offset), static_cast<std::uint16_t>(spec.width),
                    static_cast<std::uint16_t>(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, background);
  windows_.push_back(window);
  if (spec.wmClassBytes) setBytes(window, "WM_CLASS", "STRING", *spec.wmClassBytes);
  if (spec.netWmName) setBytes(window, "_NET_WM_NAME", "UTF8_STRING", *spec.netWmName);
  if (spec.wmName) setBytes(window, "WM_NAME", "STRING", *spec.wmName);
  if (spec.clientMachine) setBytes(window, "WM_CLIENT_MACHINE", "STRING", *spec.clientMachine);
  if (spec.pid) setCardinals(window, "_NET_WM_PID", {*spec.pid});
  if (spec.desktop) setCardinals(window, "_NET_WM_DESKTOP", {*spec.desktop});
  setFullscreen(window, spec.fullscreen);
  xcb_map_window(connection_, window);
  sync();
  if (activateIt) activate(window);
  return window;
}

void FakeEwmhWindowManager::activate(std::uint32_t window) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &window);
  if (window != 0) {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
  }
  sync();
}

void FakeEwmhWindowManager::clearActive() { activate(0); }

void FakeEwmhWindowManager::setTitle(std::uint32_t window, std::string_view title) {
  setBytes(window, "_NET_WM_NAME", "UTF8_STRING", title);
}

void FakeEwmhWindowManager::setFullscreen(std::uint32_t window, bool fullscreen) {
  std::vector<std::uint32_t> states;
  if (fullscreen) states.push_back(atom("_NET_WM_STATE_FULLSCREEN"));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(states.size()), states.data());
  sync();
}

void FakeEwmhWindowManager::setDesktop(std::uint32_t window, std::uint32_t desktop) {
  setCardinals(window, "_NET_WM_DESKTOP", {desktop});
}

void FakeEwmhWindowManager::setBytes(std::uint32_t window, std::string_view property, std::string_view type,
                                     std::string_view bytes) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(property), atom(type), 8,
                      static_cast<std::uint32_t>(bytes.size()), bytes.data());
  sync();
}

void FakeEwmhWindowManager::setCardinals(std::uint32_t window, std::string_view property,
                                         const std::vector<std::uint32_t>& values) {
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
  sync();
}

void FakeEwmhWindowManager::removeProperty(std::uint32_t window, std::string_view property) {
  xcb_delete_property(connection_, window, atom(property));
  sync();
}

void FakeEwmhWindowManager::destroyWindow(std::uint32_t window) {
  xcb_destroy_window(connection_, window);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  sync();
}

}  // namespace qv::test
