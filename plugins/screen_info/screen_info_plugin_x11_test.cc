#include "plugins/screen_info/screen_info_plugin.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "plugins/window_manager/testing/plugin_harness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qv::plugins::screen_info {
namespace {

using testing::ApplicationEnd;
using testing::PluginHarness;

// An X server of this test's own, so that what it announces on the root
// window reaches no other test. It stays up until the process ends, because
// GDK ends the process when its display goes away under it.
class PrivateXServer {
 public:
  PrivateXServer() {
    int ready[2];
    if (!g_unix_open_pipe(ready, FD_CLOEXEC, nullptr)) throw std::runtime_error("No pipe for Xvfb.");
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, ready[1], 3);
    server_ = g_subprocess_launcher_spawn(launcher, nullptr, "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24",
                                          "-nolisten", "tcp", nullptr);
    g_object_unref(launcher);
    if (server_ == nullptr) throw std::runtime_error("Xvfb did not start.");
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number.");
    g_setenv("DISPLAY", (":" + number).c_str(), TRUE);
  }

  ~PrivateXServer() {
    g_subprocess_force_exit(server_);
    g_subprocess_wait(server_, nullptr, nullptr);
    g_object_unref(server_);
  }

 private:
  GSubprocess* server_ = nullptr;
};

PrivateXServer& privateXServer() {
  static PrivateXServer server;
  return server;
}

// Announces a window manager the way EWMH asks: a check window named on the
// root and on itself, carrying the manager's name.
class AnnouncedWindowManager {
 public:
  explicit AnnouncedWindowManager(const char* name) : display_(XOpenDisplay(nullptr)) {
    Window root = DefaultRootWindow(display_);
    check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, check_, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(display_, check_, wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::strlen(name)));
    XChangeProperty(display_, root, supporting, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XSync(display_, False);
  }

  ~AnnouncedWindowManager() {
    XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False));
    XDestroyWindow(display_, check_);
    XCloseDisplay(display_);
  }

 private:
  Display* display_;
  Window check_;
};

TEST(ScreenInfoPluginX11Test, ReportsTheAnnouncedWindowManagerName) {
  privateXServer();
  AnnouncedWindowManager manager("Test Shell");
  PluginHarness harness("ScreenInfoPlugin", screen_info_plugin_register_with_registrar);
  ApplicationEnd app(harness.messenger(), "quillvane/screen_info");

  EXPECT_EQ(app.value("windowManagerName"), "Test Shell");
  EXPECT_EQ(app.value("getAllDisplays")[0]["width"], 800) << "the private server's screen";
}

}  // namespace
}  // namespace qv::plugins::screen_info
