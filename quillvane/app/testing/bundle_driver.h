// Drives the real bundle from a test: starts build/bundle/quillvane as a
// child process, reads its start-up lines, finds and closes its window over
// X11 and asks its inspection socket for snapshots.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/spawned_program.h"
#include "testing/test_paths.h"


namespace qv::test {

namespace fs = std::filesystem;

// Only a guard against a hang; nothing waits for it to pass.
inline constexpr int kPatienceMs = 30'000;

class Bundle {
 public:
  explicit Bundle(const std::map<std::string, std::string>& environment,
                  const fs::path& programPath = qv::testing::buildDirectory() / "bundle" / "quillvane",
                  const std::vector<std::string>& arguments = {})
      : program_({.argv = argvOf(programPath, arguments), .environment = environment, .dropStandardOutput = false}) {}

  pid_t pid() const { return program_.pid(); }
  const std::string& output() const { return program_.output(); }

  // Reads lines until one starts with `prefix`; false at the end of output or the patience limit.
  bool waitForLine(const std::string& prefix) {
    return program_
        .readLineWhere([&](const std::string& line) { return line.starts_with(prefix); },
                       std::chrono::milliseconds(kPatienceMs))
        .has_value();
  }

  // The exit status, or 128 + the signal that ended it.
  int waitForExit() {
    if (std::optional<int> status = program_.waitForExit(std::chrono::milliseconds(kPatienceMs))) return *status;
    ADD_FAILURE() << "the bundle did not end within the patience limit";
    kill(program_.pid(), SIGKILL);
    return program_.waitForExit(std::chrono::milliseconds(kPatienceMs)).value_or(128 + SIGKILL);
  }

 private:
  static std::vector<std::string> argvOf(const fs::path& programPath, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {programPath.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  qv::testing::SpawnedProgram program_;
};

// The few Xlib calls the test makes, from libX11 loaded at run time.
class X11Client {
 public:
  // The display named in DISPLAY, or `name`.
  explicit X11Client(const char* name = nullptr) {
    library_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) throw std::runtime_error("libX11 is missing");
    load(open_, "XOpenDisplay");
    load(close_, "XCloseDisplay");
    load(root_, "XDefaultRootWindow");
    load(atom_, "XInternAtom");
    load(query_, "XQueryTree");
    load(property_, "XGetWindowProperty");
    load(attributes_, "XGetWindowAttributes");
    load(send_, "XSendEvent");
    load(flush_, "XFlush");
    load(sync_, "XSync");
    load(free_, "XFree");
    load(focus_, "XGetInputFocus");
    load(set_focus_, "XSetInputFocus");
    load(pointer_, "XQueryPointer");
    load(grab_keyboard_, "XGrabKeyboard");
    load(ungrab_keyboard_, "XUngrabKeyboard");
    load(select_, "XSelectInput");
    load(check_event_, "XCheckWindowEvent");
    // Windows come and go between two calls (a dialog closes, a menu pops
    // down): a call about one that has gone fails instead of ending the test.
    int (*(*set_handler)(int (*)(Display*, XErrorEvent*)))(Display*, XErrorEvent*) = nullptr;
    load(set_handler, "XSetErrorHandler");
    set_handler([](Display*, XErrorEvent*) { return 0; });
    // The session's X server can refuse a connection for a moment while
    // other clients of earlier tests are still being torn down.
    for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
      display_ = open_(name);
      if (name != nullptr) name_ = name;
      if (display_ == nullptr) usleep(100'000);
    }
    if (display_ == nullptr) throw std::runtime_error("no display");
  }
  ~X11Client() {
    if (display_ != nullptr) close_(display_);
    dlclose(library_);
  }

  // The mapped top-level window of a client process (inside its frame
  // under a window manager), or None.
  Window windowOf(pid_t pid) {
    for (const Window top : topLevels()) {
      XWindowAttributes attributes;
      const Window client = clientWithin(top, 3);
      if (client != None && ownerOf(client) == static_cast<unsigned long>(pid) &&
          attributes_(display_, top, &attributes) && attributes.map_state == IsViewable) {
        return client;
      }
    }
    return None;
  }

  Window root() { return root_(display_); }

  // x, y (on the root window: nothing reparents it), width and height.
  std::array<int, 4> geometryOf(Window window) {
    XWindowAttributes attributes;
    attributes_(display_, window, &attributes);
    return {attributes.x, attributes.y, attributes.width, attributes.height};
  }

  int widthOf(Window window) {
    XWindowAttributes attributes;
    attributes_(display_, window, &attributes);
    return attributes.width;
  }

  // What a window manager sends when the user closes the window.
  void requestClose(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom_(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom_(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_(display_, window, False, NoEventMask, &event);
    flush_(display_);
  }

  // The process a window belongs to: its own _NET_WM_PID or, for a window
  // manager's frame or a window inside one, its client's; 0 for none.
  pid_t processOf(Window window) {
    const Window root = root_(display_);
    Window top = window;
    for (Window at = window; at != None && at != root;) {
      if (const unsigned long owner = ownerOf(at); owner != 0) return static_cast<pid_t>(owner);
      top = at;
      at = parentOf(at);
    }
    const Window client = clientWithin(top, 3);
    return client == None ? 0 : static_cast<pid_t>(ownerOf(client));
  }

  // The top-level window under the pointer (a frame under a window manager), or None.
  Window topLevelUnderPointer() {
    Window rootReturn, child = None;
    int rootX, rootY, x, y;
    unsigned int mask;
    pointer_(display_, root_(display_), &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
    return child;
  }

  // Where a key pressed now goes: the focus window, or the top-level under
  // the pointer while the focus follows it (PointerRoot, or the root after a
  // focused window went away); None when keys go nowhere.
  Window keyboardTarget() {
    Window focus = None;
    int revert = 0;
    focus_(display_, &focus, &revert);
    if (focus == PointerRoot || focus == root_(display_)) return topLevelUnderPointer();
    return focus;
  }

  // Whether a window manager manages the window (it sets WM_STATE then).
  bool managed(Window window) { return windowProperty(window, "WM_STATE").has_value(); }

  // The window manager's active window; None without one.
  Window activeWindow() {
    const std::optional<unsigned long> active = windowProperty(root_(display_), "_NET_ACTIVE_WINDOW");
    return active ? static_cast<Window>(*active) : None;
  }

  // Whether a window manager has announced itself on the root window.
  bool windowManagerRunning() {
    const std::optional<unsigned long> check = windowProperty(root_(display_), "_NET_SUPPORTING_WM_CHECK");
    return check && windowProperty(static_cast<Window>(*check), "_NET_SUPPORTING_WM_CHECK") == check;
  }

  // Gives `window` the keyboard, as a click-to-focus window manager does
  // when the pointer presses on it.
  void focus(Window window) {
    set_focus_(display_, window, RevertToParent, CurrentTime);
    sync_(display_, False);
  }

  bool isOverrideRedirect(Window window) {
    XWindowAttributes attributes;
    return attributes_(display_, window, &attributes) && attributes.override_redirect;
  }

  // The box (x, y, width, height) of the topmost mapped override-redirect
  // window (a menu, a tooltip) that holds the point, or null.
  std::optional<std::array<int, 4>> popupAt(int x, int y) {
    const std::vector<Window> tops = topLevels();
    for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
      XWindowAttributes attributes;
      if (!attributes_(display_, *top, &attributes) || attributes.map_state != IsViewable ||
          !attributes.override_redirect) {
        continue;
      }
      if (x >= attributes.x && y >= attributes.y && x < attributes.x + attributes.width &&
          y < attributes.y + attributes.height) {
        return std::array<int, 4>{attributes.x, attributes.y, attributes.width, attributes.height};
      }
    }
    return std::nullopt;
  }

  // The stacking order's topmost mapped window of the process that a window
  // manager would give the keyboard (no menu or tooltip), or None.
  Window topmostWindowOf(pid_t pid) {
    const std::vector<Window> tops = topLevels();
    for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
      XWindowAttributes attributes;
      if (attributes_(display_, *top, &attributes) && attributes.map_state == IsViewable &&
          !attributes.override_redirect && processOf(*top) == pid) {
        return *top;
      }
    }
    return None;
  }

  // Whether a client holds an active keyboard grab (the window manager in
  // the middle of a key chain or a move): tried from here and let go at once.
  bool keyboardGrabbed() {
    const int result = grab_keyboard_(display_, root_(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) ungrab_keyboard_(display_, CurrentTime);
    sync_(display_, False);
    return result == AlreadyGrabbed || result == GrabFrozen;
  }

  // Presses a key binding of the window manager (Alt+F4) on `window` and
  // tells whether the window manager took it: its passive grab turns into
  // an active one at the press, and the window loses the keyboard for the
  // grab at once (FocusOut, NotifyGrab). Without that, the window itself got
  // the keys, which then did nothing.
  bool pressWindowManagerKeys(Window window, const std::string& keys) {
    select_(display_, window, FocusChangeMask);
    sync_(display_, False);
    XEvent event;
    while (check_event_(display_, window, FocusChangeMask, &event)) {
    }
    const std::string command = (name_.empty() ? "" : "DISPLAY='" + name_ + "' ") + "xdotool key '" + keys + "'";
    const bool sent = std::system(command.c_str()) == 0;
    sync_(display_, False);
    bool grabbed = false;
    while (check_event_(display_, window, FocusChangeMask, &event)) {
      grabbed = grabbed || (event.type == FocusOut && event.xfocus.mode == NotifyGrab);
    }
    select_(display_, window, NoEventMask);
    return sent && grabbed;
  }

  // The input state in one line, for the message of a step that had no effect.
  std::string describeInput() {
    Window focus = None;
    int revert = 0;
    focus_(display_, &focus, &revert);
    auto named = [&](Window window) {
      char text[64];
      std::snprintf(text, sizeof text, "0x%lx (pid %d)", window, window == None ? 0 : processOf(window));
      return std::string(text);
    };
    return "keyboard focus " +
           (focus == PointerRoot ? std::string("follows the pointer")
                                 : focus == root_(display_) ? std::string("on the root") : named(focus)) +
           ", pointer over " + named(topLevelUnderPointer()) + ", active window " +
           (windowManagerRunning() ? named(activeWindow()) : std::string("none (no window manager)"));
  }

  // Polls until the process has a mapped window.
  Window waitForWindow(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Window window = windowOf(pid); window != None) return window;
      usleep(20'000);
    }
    return None;
  }

 private:
  template <class F>
  void load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library_, name));
    if (function == nullptr) throw std::runtime_error(std::string("libX11 lacks ") + name);
  }

  // The root's children, bottom of the stacking order first.
  std::vector<Window> topLevels() {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    sync_(display_, False);
    query_(display_, root_(display_), &rootReturn, &parent, &children, &count);
    std::vector<Window> tops(children, children + count);
    if (children != nullptr) free_(children);
    return tops;
  }

  Window parentOf(Window window) {
    Window rootReturn, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!query_(display_, window, &rootReturn, &parent, &children, &count)) return None;
    if (children != nullptr) free_(children);
    return parent;
  }

  // The window itself or the first one below it, `depth` levels down at
  // most, that names its process: a client inside its frame.
  Window clientWithin(Window window, int depth) {
    if (ownerOf(window) != 0) return window;
    if (depth == 0) return None;
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = None;
    if (query_(display_, window, &rootReturn, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && found == None; ++i) found = clientWithin(children[i], depth - 1);
    }
    if (children != nullptr) free_(children);
    return found;
  }

  std::optional<unsigned long> windowProperty(Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (property_(display_, window, atom_(display_, name, False), 0, 1, False, AnyPropertyType, &type, &format, &count,
                  &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) free_(data);
    return value;
  }

  unsigned long ownerOf(Window window) {
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    unsigned long owner = 0;
    if (property_(display_, window, atom_(display_, "_NET_WM_PID", False), 0, 1, False, AnyPropertyType, &type,
                  &format, &count, &remaining, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      owner = *reinterpret_cast<unsigned long*>(data);
    }
    if (data != nullptr) free_(data);
    return owner;
  }

  void* library_ = nullptr;
  std::string name_;
  Display* display_ = nullptr;
  Display* (*open_)(const char*) = nullptr;
  int (*close_)(Display*) = nullptr;
  Window (*root_)(Display*) = nullptr;
  Atom (*atom_)(Display*, const char*, Bool) = nullptr;
  Status (*query_)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  int (*property_)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                   unsigned char**) = nullptr;
  Status (*attributes_)(Display*, Window, XWindowAttributes*) = nullptr;
  Status (*send_)(Display*, Window, Bool, long, XEvent*) = nullptr;
  int (*flush_)(Display*) = nullptr;
  int (*sync_)(Display*, Bool) = nullptr;
  int (*free_)(void*) = nullptr;
  int (*focus_)(Display*, Window*, int*) = nullptr;
  int (*set_focus_)(Display*, Window, int, Time) = nullptr;
  Bool (*pointer_)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*) = nullptr;
  int (*grab_keyboard_)(Display*, Window, Bool, int, int, Time) = nullptr;
  int (*ungrab_keyboard_)(Display*, Time) = nullptr;
  int (*select_)(Display*, Window, long) = nullptr;
  Bool (*check_event_)(Display*, Window, long, XEvent*) = nullptr;
};

// One request on the bundle's inspection socket; the answer line, or empty.
inline std::string inspect(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const std::string request = "{\"op\":\"snapshot\",\"schema\":1}\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    for (ssize_t count; (count = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(count));
  }
  ::close(fd);
  return answer;
}

// Waits until the socket answers a snapshot of a ready session.
inline bool waitForReadySnapshot(const fs::path& socket) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (inspect(socket).starts_with("{\"schema\":1,\"ok\":true,")) return true;
    usleep(50'000);
  }
  return false;
}

inline std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of the built bundle in `home`/bundle with its configuration edited
// by `configure` (a stand-in's addresses); the copy's program. The feedback
// prompt's base points where nothing listens: its requests stay here.
inline fs::path copyBundleConfigured(const fs::path& home, const std::function<void(nlohmann::json&)>& configure) {
  const fs::path copy = home / "bundle";
  fs::create_directories(copy);
  fs::copy(qv::testing::buildDirectory() / "bundle", copy,
           fs::copy_options::recursive | fs::copy_options::skip_symlinks);
  const fs::path common = copy / "data" / "assets" / "config" / "common.json";
  nlohmann::json config = nlohmann::json::parse(contentOf(common));
  config["reachoutBaseUrl"] = "http://127.0.0.1:9";
  configure(config);
  std::ofstream(common, std::ios::trunc) << config.dump(2);
  return copy / "quillvane";
}

// The configuration's three bases on a fake backend.
template <class Backend>
void pointAtBackend(nlohmann::json& config, const Backend& backend) {
  config["backendAccountBaseUrl"] = backend.accountBaseUrl();
  config["backendPortalBaseUrl"] = backend.portalBaseUrl();
  config["backendSyncBaseUrl"] = backend.syncBaseUrl();
}

}  // namespace qv::test

// --- The bundle's widgets through the accessibility bus, and keys and
// pointer clicks as the X server delivers them from a device.

#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace qv::test {

// One accessible object of the bundle's window as read at one moment.
struct Node {
  std::string bus;
  std::string path;
  unsigned role = 0;
  std::string name;
  bool showing = false;
  // ATSPI_STATE_SELECTED: a timeline block's selection, apart from its name.
  bool selected = false;
  // ATSPI_STATE_CHECKED: a switch that is on.
  bool checked = false;
  // A matcher of names reads a node as its name.
  operator const std::string&() const { return name; }
};

// Matches a node; any matcher of names is one too.
using NodeMatcher = std::function<bool(const Node&)>;

// Matches a selected node whose name `matches`.
inline NodeMatcher selectedNode(std::function<bool(const std::string&)> matches) {
  return [matches = std::move(matches)](const Node& node) { return node.selected && matches(node.name); };
}

// The bundle the keys and clicks are meant for: the one the accessibility
// bus was last attached to. Input is sent only once it would reach it.
inline pid_t& drivenBundle() {
  static pid_t pid = 0;
  return pid;
}

// Roles of the accessibility protocol (AtspiRole).
constexpr unsigned kAlert = 2;
constexpr unsigned kDialog = 16;
constexpr unsigned kFileChooser = 19;
constexpr unsigned kLabel = 29;
constexpr unsigned kMenuItem = 35;
constexpr unsigned kPasswordText = 40;
constexpr unsigned kPushButton = 43;
constexpr unsigned kStatusBar = 54;
constexpr unsigned kText = 61;
constexpr unsigned kToggleButton = 62;
constexpr unsigned kHeading = 83;

// The bundle's widgets as the accessibility bus shows them, read with plain
// D-Bus calls: the C client library dispatches its own events inside its
// blocking calls and deadlocks without a main loop.
class Accessibility {
 public:
  Accessibility() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) throw std::runtime_error(takeMessage(error));
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &error);
    g_object_unref(session);
    if (reply == nullptr) throw std::runtime_error(takeMessage(error));
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(reply);
    if (bus_ == nullptr) throw std::runtime_error(takeMessage(error));
  }
  ~Accessibility() { g_object_unref(bus_); }

  // Waits until the accessibility bus lists an application of `pid`.
  bool attach(pid_t pid) {
    return eventually([&] {
      for (const auto& [bus, path] : children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
        if (reply == nullptr) continue;
        guint32 owner = 0;
        g_variant_get(reply, "(u)", &owner);
        g_variant_unref(reply);
        if (owner == static_cast<guint32>(pid)) {
          application_ = {bus, path};
          drivenBundle() = pid;
          return true;
        }
      }
      return false;
    });
  }

  // Every showing object under the application, as it stands now.
  std::vector<Node> read() {
    std::vector<Node> nodes;
    walk(application_.first, application_.second, 0, std::nullopt, [&](const Node& node) {
      nodes.push_back(node);
      return false;
    });
    return nodes;
  }

  // The first match in tree order. Every call to the bundle is a round trip
  // through its main loop: the walk stops at the match and reads only the
  // names of objects in the role.
  std::optional<Node> find(unsigned role, const NodeMatcher& matches) {
    std::optional<Node> found;
    walk(application_.first, application_.second, 0, role, [&](const Node& node) {
      if (node.role == role && matches(node)) found = node;
      return found.has_value();
    });
    return found;
  }
  // The last match: in a dialog over the window, the dialog's.
  std::optional<Node> findLast(unsigned role, const std::string& name) {
    std::optional<Node> found;
    walk(application_.first, application_.second, 0, role, [&](const Node& node) {
      if (node.role == role && node.name == name) found = node;
      return false;
    });
    return found;
  }
  std::optional<Node> waitFor(unsigned role, const NodeMatcher& matches) {
    std::optional<Node> found;
    eventually([&] { return (found = find(role, matches)).has_value(); });
    return found;
  }
  std::optional<Node> waitFor(unsigned role, const std::string& name) {
    return waitFor(role, [&](const std::string& text) { return text == name; });
  }
  // The text field whose text is `text`, once one shows it.
  std::optional<Node> waitForTextHolding(const std::string& text) {
    std::optional<Node> found;
    eventually([&] {
      for (const Node& node : read()) {
        if (node.role == kText && textOf(node) == text) {
          found = node;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool waitUntilGone(unsigned role, const NodeMatcher& matches) {
    return eventually([&] { return !find(role, matches).has_value(); });
  }

  // The application's showing windows, in the order the bus lists them.
  std::vector<Node> windows() {
    std::vector<Node> found;
    for (const auto& [bus, path] : children(application_.first, application_.second)) {
      Node node;
      node.bus = bus;
      node.path = path;
      if ((stateOf(node) & kShowingBit) == 0) continue;
      if (GVariant* role = call(bus, path, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
        g_variant_get(role, "(u)", &node.role);
        g_variant_unref(role);
      }
      node.name = stringProperty(bus, path, "Name");
      node.showing = true;
      found.push_back(node);
    }
    return found;
  }
  // The first match below `root` in tree order.
  std::optional<Node> findIn(const Node& root, unsigned role, const NodeMatcher& matches) {
    std::optional<Node> found;
    walk(root.bus, root.path, 0, role, [&](const Node& node) {
      if (node.role == role && matches(node)) found = node;
      return found.has_value();
    });
    return found;
  }

  // Runs the action a pointer click runs.
  bool click(const Node& node) {
    GVariant* reply = call(node.bus, node.path, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))");
    if (reply == nullptr) return false;
    GVariantIter* actions = nullptr;
    g_variant_get(reply, "(a(sss))", &actions);
    int index = -1;
    const gchar* name = nullptr;
    for (int i = 0; g_variant_iter_next(actions, "(&s&s&s)", &name, nullptr, nullptr); ++i) {
      // The names come localized ("Click" in English).
      const std::string lowered = lowerCase(name);
      if (index < 0 && (lowered == "click" || lowered == "activate")) index = i;
    }
    g_variant_iter_free(actions);
    g_variant_unref(reply);
    if (index < 0) {
      last_error_ = "no click action";
      return false;
    }
    return booleanCall(node, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", index));
  }
  // The last call that failed, for the message of a failed step.
  const std::string& lastError() const { return last_error_; }
  bool focus(const Node& node) { return booleanCall(node, "org.a11y.atspi.Component", "GrabFocus", nullptr); }
  // Replaces an editable text as assistive technology does, without keys.
  bool setText(const Node& node, const std::string& text) {
    return booleanCall(node, "org.a11y.atspi.EditableText", "SetTextContents", g_variant_new("(s)", text.c_str()));
  }
  std::string textOf(const Node& node) {
    GVariant* reply = call(node.bus, node.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (reply == nullptr) return "";
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string value = text;
    g_variant_unref(reply);
    return value;
  }

  // Whether the object shows and holds the keyboard focus of its window.
  bool showing(const Node& node) { return (stateOf(node) & kShowingBit) != 0; }
  bool focused(const Node& node) { return (stateOf(node) & kFocusedBit) != 0; }
  // Whether the object takes input now (a control is greyed out while its action runs).
  bool sensitive(const Node& node) { return (stateOf(node) & kSensitiveBit) != 0; }

  // What assistive technology reads after the name (a row's subtitle).
  std::string descriptionOf(const Node& node) { return stringProperty(node.bus, node.path, "Description"); }

  // The object's box on the screen: x, y, width, height.
  std::optional<std::array<int, 4>> extents(const Node& node) {
    GVariant* reply = call(node.bus, node.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u),
                           "((iiii))");
    if (reply == nullptr) return std::nullopt;
    std::array<int, 4> box{};
    g_variant_get(reply, "((iiii))", &box[0], &box[1], &box[2], &box[3]);
    g_variant_unref(reply);
    return box;
  }

  // What shows, one object a line: for the message of a failed step.
  std::string describe() {
    std::string text;
    for (const Node& node : read()) {
      text += std::to_string(node.role) + " \"" + node.name + "\"" + (node.selected ? " (selected)" : "") + "\n";
    }
    return text;
  }

  static bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  static constexpr int kCallMs = 5000;
  // ATSPI_STATE_SHOWING and ATSPI_STATE_SELECTED, bits of the first state word.
  static constexpr guint32 kShowingBit = 1u << 25;
  static constexpr guint32 kVisibleBit = 1u << 30;
  static constexpr unsigned kViewport = 68;
  static constexpr guint32 kSelectedBit = 1u << 23;
  static constexpr guint32 kCheckedBit = 1u << 4;
  static constexpr guint32 kFocusedBit = 1u << 12;
  static constexpr guint32 kSensitiveBit = 1u << 24;

  // The first word of the object's states; 0 when it has gone.
  guint32 stateOf(const Node& node) {
    guint32 first = 0;
    if (GVariant* states = call(node.bus, node.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
      GVariantIter* words = nullptr;
      g_variant_get(states, "(au)", &words);
      g_variant_iter_next(words, "u", &first);
      g_variant_iter_free(words);
      g_variant_unref(states);
    }
    return first;
  }

  static std::string lowerCase(const char* text) {
    gchar* lowered = g_ascii_strdown(text, -1);
    std::string value = lowered;
    g_free(lowered);
    return value;
  }

  static std::string takeMessage(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown D-Bus failure";
    g_clear_error(&error);
    return message;
  }

  GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
                 GVariant* arguments, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), interface, method, arguments,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr,
                                                  &error);
    if (reply == nullptr) last_error_ = std::string(method) + ": " + takeMessage(error);
    return reply;
  }

  bool booleanCall(const Node& node, const char* interface, const char* method, GVariant* arguments) {
    GVariant* reply = call(node.bus, node.path, interface, method, arguments, "(b)");
    if (reply == nullptr) return false;
    gboolean done = FALSE;
    g_variant_get(reply, "(b)", &done);
    g_variant_unref(reply);
    return done;
  }

  std::vector<std::pair<std::string, std::string>> children(const std::string& bus, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> found;
    GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return found;
    GVariantIter* items = nullptr;
    g_variant_get(reply, "(a(so))", &items);
    const gchar* childBus = nullptr;
    const gchar* childPath = nullptr;
    while (g_variant_iter_next(items, "(&s&o)", &childBus, &childPath)) found.emplace_back(childBus, childPath);
    g_variant_iter_free(items);
    g_variant_unref(reply);
    return found;
  }

  // A text property of the accessible object; empty when it has none.
  std::string stringProperty(const std::string& bus, const std::string& path, const char* property) {
    std::string text;
    if (GVariant* reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.a11y.atspi.Accessible", property), "(v)")) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    return text;
  }

  // Visits every showing object in tree order until `visit` returns true
  // (then true); with `namedRole`, only objects in that role have their
  // names read. Hidden containers are not entered: nothing under them shows.
  bool walk(const std::string& bus, const std::string& path, int depth, std::optional<unsigned> namedRole,
            const std::function<bool(const Node&)>& visit) {
    if (depth > 60) return false;
    for (const auto& [childBus, childPath] : children(bus, path)) {
      Node node;
      node.bus = childBus;
      node.path = childPath;
      bool visible = false;
      if (GVariant* states = call(childBus, childPath, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
        GVariantIter* words = nullptr;
        g_variant_get(states, "(au)", &words);
        guint32 first = 0;
        if (g_variant_iter_next(words, "u", &first)) {
          node.showing = (first & kShowingBit) != 0;
          node.selected = (first & kSelectedBit) != 0;
          node.checked = (first & kCheckedBit) != 0;
          visible = (first & kVisibleBit) != 0;
        }
        g_variant_iter_free(words);
        g_variant_unref(states);
      }
      if (!node.showing && !visible) continue;
      if (GVariant* role = call(childBus, childPath, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
        g_variant_get(role, "(u)", &node.role);
        g_variant_unref(role);
      }
      // GTK 3 takes a viewport scrolled down by more than its own height for
      // one off the screen, itself included: its children still tell.
      if (!node.showing && node.role != kViewport) continue;
      if (!namedRole || node.role == *namedRole) node.name = stringProperty(childBus, childPath, "Name");
      if (visit(node) || walk(childBus, childPath, depth + 1, namedRole, visit)) return true;
    }
    return false;
  }

  GDBusConnection* bus_ = nullptr;
  std::string last_error_;
  std::pair<std::string, std::string> application_;
};

// --- Steps: every key and click is sent only once it would reach the
// bundle, and a step that waits for an effect names itself when it has none.

// The session's display as the driver sees it, opened once.
inline X11Client& driverDisplay() {
  static X11Client client;
  return client;
}

// Saves the whole screen for a step that had no effect; the file's path.
inline fs::path saveStepScreenshot(const std::string& step) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "no-test";
  name += "-";
  for (char c : step) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain) name += c;
    else if (name.back() != '-') name += '-';
    if (name.size() > 160) break;
  }
  const fs::path directory = qv::testing::buildDirectory() / "screenshots" / "steps";
  fs::create_directories(directory);
  const fs::path file = directory / (name + ".png");
  // The name holds letters, digits, dots and dashes only.
  const std::string command = "import -window root '" + file.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 ? file : fs::path("(the screen could not be saved)");
}

// Waits until `effect` holds. When it never does within `patience`, the
// failure names the step, where keys and the pointer went, and the screen
// saved at that moment.
inline ::testing::AssertionResult step(const std::string& name, const std::function<bool()>& effect,
                                       std::chrono::milliseconds patience = std::chrono::milliseconds(kPatienceMs)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (effect()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    usleep(50'000);
  }
  const std::string input = driverDisplay().describeInput();
  return ::testing::AssertionFailure() << "step \"" << name << "\" had no effect within " << patience.count() / 1000.0
                                       << " s (" << input << "); the screen is saved as "
                                       << saveStepScreenshot(name).string();
}

// The bundle being driven, while it runs; 0 for none.
inline pid_t runningDrivenBundle() {
  const pid_t pid = drivenBundle();
  return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

// Waits until a key pressed now reaches a window of the bundle. Without a
// window manager the driver hands the keyboard over as one would: to the
// bundle's topmost window when keys would go nowhere or elsewhere (the
// focused window closed, leaving the focus on the root).
inline ::testing::AssertionResult keyboardReady(const std::string& what) {
  const pid_t pid = runningDrivenBundle();
  if (pid == 0) return ::testing::AssertionSuccess();
  X11Client& x11 = driverDisplay();
  return step(what + ": the keyboard reaches the bundle", [&] {
    if (x11.processOf(x11.keyboardTarget()) == pid) return true;
    if (!x11.windowManagerRunning()) {
      if (const Window top = x11.topmostWindowOf(pid); top != None) x11.focus(top);
    }
    return false;
  });
}

// Waits until a press at the pointer lands on a window of the bundle, and
// without a window manager gives that window the keyboard first, as a
// click-to-focus window manager does on the press.
inline ::testing::AssertionResult pointerReady(const std::string& what) {
  const pid_t pid = runningDrivenBundle();
  if (pid == 0) return ::testing::AssertionSuccess();
  X11Client& x11 = driverDisplay();
  return step(what + ": the pointer is over the bundle", [&] {
    const Window under = x11.topLevelUnderPointer();
    if (x11.processOf(under) != pid) return false;
    if (!x11.windowManagerRunning() && under != x11.keyboardTarget()) {
      // A menu or a tooltip under the pointer takes no focus.
      if (x11.topmostWindowOf(pid) != None && !x11.isOverrideRedirect(under)) x11.focus(under);
    }
    return true;
  });
}

// Key events and pointer clicks through XTest (xdotool). A key or a press
// waits until it would reach the bundle being driven (see keyboardReady and
// pointerReady); a release goes wherever its press went.
inline bool runXdotool(const std::vector<std::string>& arguments) {
  std::string command = "xdotool";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  const std::string verb = arguments.empty() ? "" : arguments.front();
  if (verb == "key" || verb == "keydown" || verb == "type") {
    const ::testing::AssertionResult ready = keyboardReady(command);
    if (!ready) {
      ADD_FAILURE() << ready.message();
      return false;
    }
  } else if (verb == "click" || verb == "mousedown") {
    const ::testing::AssertionResult ready = pointerReady(command);
    if (!ready) {
      ADD_FAILURE() << ready.message();
      return false;
    }
  }
  return std::system(command.c_str()) == 0;
}

// Where the pointer is, x and y on the root window; null when xdotool fails.
inline std::optional<std::pair<int, int>> pointerLocation() {
  FILE* pipe = popen("xdotool getmouselocation --shell", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[256];
  for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return std::nullopt;
  auto value = [&](const std::string& key) -> std::optional<int> {
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + key.size() + 1);
  };
  std::optional<int> x = value("X");
  std::optional<int> y = value("Y");
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// Moves the pointer and waits until the server has it there. xdotool's own
// wait is for a motion, which never comes when the pointer is there already:
// it then stalls for many seconds, so a second click on the same spot skips
// the move.
inline bool movePointer(int x, int y) {
  if (pointerLocation() == std::pair{x, y}) return true;
  return runXdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// The folder of the inspection sockets under `home`, the owner's alone, as
// the bundle demands before it listens there.
inline void makeSocketsFolder(const fs::path& home) {
  fs::create_directories(home / "sockets");
  fs::permissions(home / "sockets", fs::perms::owner_all, fs::perm_options::replace);
}

// The bundle's environment in a home of its own under `home`, with the
// accessibility bridge on and its inspection socket at `home`/sockets/`socket`.
inline std::map<std::string, std::string> bundleEnvironment(const fs::path& home, const std::string& socket) {
  return {{"HOME", (home / "home").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"GDK_BACKEND", "x11"},
          // GTK's own folder chooser, which the driver can reach, never a portal's.
          {"GTK_USE_PORTAL", "0"},
          // The session turns the accessibility bridge off for every other display test.
          {"NO_AT_BRIDGE", "0"},
          {"QUILLVANE_QA_INSPECTION_SOCKET", (home / "sockets" / socket).string()}};
}

// The same in an X11 desktop session that logind knows as `session`, as a
// desktop without Wayland gives it.
inline std::map<std::string, std::string> x11SessionEnvironment(const fs::path& home, const std::string& socket,
                                                                const std::string& session) {
  std::map<std::string, std::string> variables = bundleEnvironment(home, socket);
  variables.insert({{"XDG_SESSION_TYPE", "x11"},
                    {"XDG_SESSION_ID", session},
                    {"XDG_CURRENT_DESKTOP", "XFCE"},
                    {"WAYLAND_DISPLAY", ""}});
  return variables;
}

// Waits until the started bundle answers on its inspection socket (as
// bundleEnvironment placed it under `home`); the profile's directory.
inline fs::path openedProfile(Bundle& bundle, const fs::path& home, const std::string& socket) {
  EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  EXPECT_TRUE(waitForReadySnapshot(home / "sockets" / socket)) << bundle.output();
  const nlohmann::json state = nlohmann::json::parse(inspect(home / "sockets" / socket));
  return fs::path(state["paths"]["database"].get<std::string>()).parent_path();
}

// Closes the bundle's window as a window manager does; it must end well.
inline void closeBundle(X11Client& x11, Bundle& bundle) {
  Window window = x11.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  x11.requestClose(window);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
}

// The object's box (x, y, width, height) once two reads in a row agree: a
// block or a button that is still being laid out or scrolled has none yet.
inline std::optional<std::array<int, 4>> settledExtents(Accessibility& a11y, const Node& node) {
  std::optional<std::array<int, 4>> before;
  std::optional<std::array<int, 4>> box;
  if (!step("\"" + node.name + "\" holds still", [&] {
        box = a11y.extents(node);
        const bool still = box && box == before && (*box)[2] > 0 && (*box)[3] > 0;
        before = box;
        return still;
      })) {
    return std::nullopt;
  }
  return box;
}

// Rests the pointer on the middle of the object once it holds still where
// its middle is on the screen (a form lays itself out again when a message
// appears above a field; a page slides in): the middle, after the pointer
// is there, is still the object's.
inline ::testing::AssertionResult restPointerOn(Accessibility& a11y, const Node& node) {
  X11Client& x11 = driverDisplay();
  const std::array<int, 4> screen = x11.geometryOf(x11.root());
  std::optional<std::array<int, 4>> before;
  std::optional<std::pair<int, int>> aim;
  return step("point at \"" + node.name + "\"", [&] {
    const std::optional<std::array<int, 4>> box = a11y.extents(node);
    const bool still = box && box == before;
    before = box;
    if (!still || (*box)[2] <= 0 || (*box)[3] <= 0 || !a11y.showing(node)) return false;
    const std::pair<int, int> middle{(*box)[0] + (*box)[2] / 2, (*box)[1] + (*box)[3] / 2};
    if (middle.first < 0 || middle.second < 0 || middle.first >= screen[2] || middle.second >= screen[3]) return false;
    if (aim != middle) {
      // Looked at again once the pointer is there.
      aim = middle;
      movePointer(middle.first, middle.second);
      return false;
    }
    return pointerLocation() == middle;
  });
}

// A pointer click (`count` of them, as a double click) in the middle of the
// object, as a mouse gives it, once the object can take it.
inline void clickOn(Accessibility& a11y, const Node& node, int count = 1) {
  ASSERT_TRUE(restPointerOn(a11y, node)) << a11y.lastError();
  if (count == 1) {
    ASSERT_TRUE(runXdotool({"click", "1"}));
  } else {
    ASSERT_TRUE(runXdotool({"click", "--repeat", std::to_string(count), "--delay", "80", "1"}));
  }
}
inline void clickOn(Accessibility& a11y, unsigned role, const std::string& name) {
  std::optional<Node> node = a11y.waitFor(role, name);
  ASSERT_TRUE(node) << "no \"" << name << "\" in\n" << a11y.describe();
  clickOn(a11y, *node);
}

// A click whose effect the next step needs: fails naming `effectStep`
// when it does not come.
inline void clickUntil(Accessibility& a11y, const Node& node, const std::string& effectStep,
                       const std::function<bool()>& effect) {
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, node));
  ASSERT_TRUE(step(effectStep, effect)) << a11y.describe();
}

// Whether a field shows `text`; a password field shows one mask character
// for each character typed.
inline bool holdsText(Accessibility& a11y, const Node& field, const std::string& text) {
  const std::string shown = a11y.textOf(field);
  if (field.role != kPasswordText) return shown == text;
  return g_utf8_strlen(shown.c_str(), -1) == g_utf8_strlen(text.c_str(), -1);
}

// Clicks into a text field, waits until it holds the keyboard focus, types
// over what it holds and reads the text back: `text`, or `shown` for a field
// that filters what is typed.
inline void typeInto(Accessibility& a11y, const Node& field, const std::string& text,
                     const std::optional<std::string>& shown = std::nullopt) {
  ASSERT_NO_FATAL_FAILURE(clickUntil(a11y, field, "the click gives \"" + field.name + "\" the keyboard focus",
                                     [&] { return a11y.focused(field); }));
  ASSERT_TRUE(runXdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(step("Ctrl+A and BackSpace empty \"" + field.name + "\"", [&] { return a11y.textOf(field).empty(); }))
      << "it holds \"" << a11y.textOf(field) << "\"";
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", text}));
  ASSERT_TRUE(step("\"" + field.name + "\" holds the typed text",
                   [&] { return holdsText(a11y, field, shown.value_or(text)); }))
      << "it holds \"" << a11y.textOf(field) << "\"";
}
inline void typeInto(Accessibility& a11y, unsigned role, const std::string& name, const std::string& text,
                     const std::optional<std::string>& shown = std::nullopt) {
  std::optional<Node> field = a11y.waitFor(role, name);
  ASSERT_TRUE(field) << "no \"" << name << "\" in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(typeInto(a11y, *field, text, shown));
}

// Presses keys (xdotool's names: "Return", "ctrl+a") once `target` holds
// the keyboard focus, so they reach it and nothing else.
inline void pressOn(Accessibility& a11y, const Node& target, const std::string& keys) {
  ASSERT_TRUE(step("\"" + target.name + "\" holds the keyboard focus for " + keys, [&] { return a11y.focused(target); }))
      << a11y.describe();
  ASSERT_TRUE(runXdotool({"key", keys}));
}

// The capture set-up's own window: "Later" in its guided form, "Skip" in
// its compact one, which a set-up begun earlier resumes in.
inline bool isCaptureSetUp(const std::string& text) {
  return text == "Set up automated capture" || text == "Capture settings for this profile";
}
// The button that leaves the showing set-up for later, or null.
inline std::optional<Node> captureSetUpLater(Accessibility& a11y) {
  if (!a11y.find(kDialog, isCaptureSetUp)) return std::nullopt;
  if (std::optional<Node> button = a11y.find(kPushButton, [](const std::string& text) { return text == "Later"; })) {
    return button;
  }
  return a11y.findLast(kPushButton, "Skip");
}

// A start offers the capture set-up until it is completed, and a profile's
// first start in a view walks through the tracker; a test about something
// else leaves both for later with the pointer: "Later" on the set-up, "Skip"
// on the walkthrough's first step. A start that offers neither costs the
// seconds it waits. A walkthrough that is due follows the set-up's close
// within a second, so once the set-up has gone the wait is a few seconds.
// `walkthroughShown`, when given, tells whether a walkthrough was skipped.
inline void leaveFirstStartOffersForLater(Accessibility& a11y, bool* walkthroughShown = nullptr) {
  if (walkthroughShown != nullptr) *walkthroughShown = false;
  auto welcome = [&] {
    return a11y.find(kHeading, [](const std::string& text) {
      return text == "Welcome to your Timeline" || text == "Welcome to Quillvane onboarding";
    });
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<Node> button = captureSetUpLater(a11y)) {
      clickOn(a11y, *button);
      ASSERT_TRUE(a11y.waitUntilGone(kDialog, isCaptureSetUp)) << a11y.describe();
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
      continue;
    }
    if (welcome()) {
      std::optional<Node> skip = a11y.findLast(kPushButton, "Skip");
      ASSERT_TRUE(skip) << a11y.describe();
      if (walkthroughShown != nullptr) *walkthroughShown = true;
      clickOn(a11y, *skip);
      ASSERT_TRUE(Accessibility::eventually([&] { return !welcome(); })) << a11y.describe();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A later start of a profile whose walkthroughs were skipped offers the
// capture set-up alone (it has not been completed): leaves it for later with
// the pointer, without waiting for a walkthrough that is not due.
inline void leaveCaptureSetUpForLater(Accessibility& a11y) {
  std::optional<Node> button;
  ASSERT_TRUE(Accessibility::eventually([&] { return (button = captureSetUpLater(a11y)).has_value(); }))
      << "the start offers no capture set-up in\n" << a11y.describe();
  clickOn(a11y, *button);
  ASSERT_TRUE(a11y.waitUntilGone(kDialog, isCaptureSetUp)) << a11y.describe();
}

// Opens the settings sheet and flips its capture switch with the pointer;
// switched on, capture offers its set-up, which is left for later.
inline void switchCaptureOnInSheet(Accessibility& a11y) {
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
  std::optional<Node> toggle = a11y.waitFor(kToggleButton, "Automated capture");
  ASSERT_TRUE(toggle) << "the sheet shows no capture switch in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *toggle));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Later"));
}

// A profile's first selection in the timeline explains the inspector once,
// over the page; a test about something else skips it with the pointer,
// after the click that selected.
inline void skipInspectorStep(Accessibility& a11y) {
  auto isStep = [](const std::string& text) {
    return text == "Review this suggestion" || text == "Work with this time entry";
  };
  ASSERT_TRUE(a11y.waitFor(kHeading, isStep)) << "the first selection explains nothing in\n" << a11y.describe();
  std::optional<Node> skip = a11y.findLast(kPushButton, "Skip");
  ASSERT_TRUE(skip) << a11y.describe();
  clickOn(a11y, *skip);
  ASSERT_TRUE(a11y.waitUntilGone(kHeading, isStep)) << a11y.describe();
}

// Turns the mouse wheel over the window's lower quarter, where a settings
// sheet or a page's scrolled body is, until the object shows whole inside
// the window (x, y, width, height as X11Client::geometryOf gives them); null
// when it never does. Below the fold an object is not showing at all, or
// shows cut by the window's edge.
inline std::optional<Node> scrollIntoView(Accessibility& a11y, unsigned role, const std::string& name,
                                          const std::array<int, 4>& window) {
  const int top = window[1];
  const int bottom = window[1] + window[3];
  const int x = window[0] + window[2] / 2;
  const int y = top + window[3] * 3 / 4;
  std::optional<Node> target = a11y.find(role, [&](const std::string& text) { return text == name; });
  for (int turn = 0; turn < 24; ++turn) {
    std::optional<std::array<int, 4>> box = target ? a11y.extents(*target) : std::nullopt;
    if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom - 4) return target;
    // Up only for an object above the window; one not showing is below.
    const char* wheel = box && (*box)[1] < top ? "4" : "5";
    if (!movePointer(x, y) || !runXdotool({"click", "--repeat", "2", "--delay", "50", wheel})) {
      return std::nullopt;
    }
    // Scrolling is animated: the next look waits until two reads agree.
    std::optional<std::optional<std::array<int, 4>>> before;
    Accessibility::eventually([&] {
      target = a11y.find(role, [&](const std::string& text) { return text == name; });
      std::optional<std::array<int, 4>> now = target ? a11y.extents(*target) : std::nullopt;
      const bool still = before.has_value() && *before == now;
      before = now;
      return still;
    });
  }
  return std::nullopt;
}
// The same, then a pointer click in its middle.
inline void clickInView(Accessibility& a11y, unsigned role, const std::string& name,
                        const std::array<int, 4>& window) {
  std::optional<Node> node = scrollIntoView(a11y, role, name, window);
  ASSERT_TRUE(node) << "no \"" << name << "\" inside the window in\n" << a11y.describe();
  clickOn(a11y, *node);
}

}  // namespace qv::test
