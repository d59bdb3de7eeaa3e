#include "tracking_x11/x11_display_guard.h"

#include <map>
#include <mutex>

#include "tracking_x11/x11_libraries.h"

namespace qv::tracking {
namespace {

struct GuardState {
  std::optional<std::string> failure;
};

struct Registry {
  std::mutex mutex;
  std::map<Display*, GuardState> displays;
  bool handlerInstalled = false;
  XlibErrorHandler previous = nullptr;
  XlibIOErrorHandler previousIO = nullptr;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

void record(Display* display, const char* failure) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display);
  if (it != r.displays.end() && !it->second.failure) it->second.failure = failure;
}

int onProtocolError(Display* display, void* event) {
  XlibErrorHandler previous = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(display);
    if (it != r.displays.end()) {
      if (!it->second.failure) it->second.failure = kX11ProtocolError;
      return 0;
    }
    previous = r.previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

// Xlib's default handler for a lost connection prints and exits; for our
// displays this one returns, and the (no-op) exit handler below lets the
// Xlib call that met the loss return. The display then refuses requests.
int onConnectionLost(Display* display) {
  XlibIOErrorHandler previous = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.displays.find(display);
    if (it != r.displays.end()) {
      it->second.failure = kX11ConnectionLost;
      return 0;
    }
    previous = r.previousIO;
  }
  return previous != nullptr ? previous(display) : 0;
}

void keepRunning(Display*, void*) {}

}  // namespace

void guardDisplay(Display* display) {
  const XlibFunctions& x = xlib();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays[display] = GuardState{};
  if (!r.handlerInstalled) {
    r.previous = x.setErrorHandler(&onProtocolError);
    r.previousIO = x.setIOErrorHandler(&onConnectionLost);
    r.handlerInstalled = true;
  }
  if (x.setIOErrorExitHandler != nullptr) x.setIOErrorExitHandler(display, &keepRunning, nullptr);
}

void unguardDisplay(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays.erase(display);
}

std::optional<std::string> displayFailure(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display);
  if (it == r.displays.end()) return std::nullopt;
  return it->second.failure;
}

void markDisplayLost(Display* display) { record(display, kX11ConnectionLost); }

}  // namespace qv::tracking
