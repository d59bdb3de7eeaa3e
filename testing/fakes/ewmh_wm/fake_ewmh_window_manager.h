// A stand-in for an EWMH window manager on a real X server (Xvfb): it
// announces _NET_SUPPORTED and _NET_SUPPORTING_WM_CHECK on the root window,
// keeps _NET_ACTIVE_WINDOW, and creates mapped windows with the properties
// a desktop's windows carry (WM_CLASS, _NET_WM_NAME or WM_NAME, _NET_WM_PID,
// _NET_WM_DESKTOP, _NET_WM_STATE, WM_CLIENT_MACHINE), each filled with one
// known pixel value. Every change is flushed and synced before it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace qv::test {

struct FakeWindowSpec {
  // Raw WM_CLASS bytes (instance, NUL, class, NUL); none leaves it unset.
  std::optional<std::string> wmClassBytes = std::string("term\0Term\0", 10);
  std::optional<std::string> netWmName = std::string("Terminal");
  std::optional<std::string> wmName{};
  std::optional<std::uint32_t> pid = 4242;
  std::optional<std::uint32_t> desktop = 0;
  std::optional<std::string> clientMachine = std::string("workstation");
  bool fullscreen = false;
  // 0xRRGGBB at 24 bits depth.
  std::uint32_t pixel = 0x3366cc;
  int width = 320;
  int height = 200;
};

// Xvfb resets itself (atoms, properties, a moment of refused connections)
// when its last client leaves, so tests that connect one after another keep
// one connection to the display DISPLAY names open for the whole process.
// The window manager does so itself.
void holdSessionDisplayOpen();

// WM_CLASS bytes of `className` with its lower-case form as the instance.
std::string wmClassBytesFor(std::string_view className);
// A window spec from "CLASS:TITLE" (the tool's --window argument).
FakeWindowSpec windowSpecFromArgument(std::string_view argument);

class FakeEwmhWindowManager {
 public:
  // `display` empty: the environment's DISPLAY. Throws std::runtime_error
  // when it cannot be opened.
  explicit FakeEwmhWindowManager(const std::string& display = "");
  ~FakeEwmhWindowManager();
  FakeEwmhWindowManager(const FakeEwmhWindowManager&) = delete;
  FakeEwmhWindowManager& operator=(const FakeEwmhWindowManager&) = delete;

  // A new mapped window; it becomes the active one when `activate`.
  std::uint32_t addWindow(const FakeWindowSpec& spec, bool activate = true);
  void activate(std::uint32_t window);
  // _NET_ACTIVE_WINDOW 0: no window is active.
  void clearActive();
  void setTitle(std::uint32_t window, std::string_view title);
  void setFullscreen(std::uint32_t window, bool fullscreen);
  void setDesktop(std::uint32_t window, std::uint32_t desktop);
  // A format-8 property of type `type` (e.g. "UTF8_STRING", "STRING").
  void setBytes(std::uint32_t window, std::string_view property, std::string_view type, std::string_view bytes);
  void setCardinals(std::uint32_t window, std::string_view property, const std::vector<std::uint32_t>& values);
  void removeProperty(std::uint32_t window, std::string_view property);
  void destroyWindow(std::uint32_t window);

  // Redirects every top-level window, present and later ones, off-screen in
  // manual mode, as a compositing manager does (XCompositeRedirectSubwindows
  // on the root), until the manager goes away. libX11 and libXcomposite are
  // loaded at run time; throws std::runtime_error when they or the display
  // cannot be had, or another client redirected the root already.
  void redirectSubwindows();
  // Whether some client has `window` redirected now: a pixmap can be named
  // for it.
  bool isRedirected(std::uint32_t window);

  std::uint32_t rootWindow() const { return root_; }
  std::uint32_t atom(std::string_view name);

 private:
  class CompositeClient;
  void sync();
  CompositeClient& compositeClient();

  std::string display_;
  std::unique_ptr<CompositeClient> composite_;
  xcb_connection_t* connection_;
  std::uint32_t root_ = 0;
  std::uint32_t check_window_ = 0;
  std::vector<std::uint32_t> windows_;
};

}  // namespace qv::test
