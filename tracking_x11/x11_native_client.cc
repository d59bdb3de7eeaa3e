#include "tracking_x11/x11_native_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tracking_x11/x11_display_guard.h"
#include "tracking_x11/x11_libraries.h"

namespace qv::tracking {
namespace {

constexpr std::uint32_t kMaxPropertyUnits = 1048576;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

}  // namespace

std::unique_ptr<X11NativeClient> X11NativeClient::tryOpen(const std::optional<std::string>& displayName) {
  const XlibFunctions* x = nullptr;
  const XcbFunctions* c = nullptr;
  try {
    x = &xlib();
    c = &xcb();
  } catch (const X11LibraryUnavailable&) {
    return nullptr;
  }
  const char* name = displayName ? displayName->c_str() : nullptr;
  Display* display = x->openDisplay(name);
  if (display == nullptr) return nullptr;
  int screen = 0;
  xcb_connection_t* connection = c->connect(name, &screen);
  if (connection == nullptr || c->connectionHasError(connection) != 0) {
    if (connection != nullptr) c->disconnect(connection);
    x->closeDisplay(display);
    return nullptr;
  }
  guardDisplay(display);
  std::unique_ptr<X11NativeClient> client(new X11NativeClient(display, connection));
  client->root_window_ = static_cast<std::uint32_t>(x->defaultRootWindow(display));
  client->screen_number_ = x->defaultScreen(display);
  return client;
}

X11NativeClient::X11NativeClient(_XDisplay* display, xcb_connection_t* connection)
    : display_(display), connection_(connection) {}

X11NativeClient::~X11NativeClient() { close(); }

void X11NativeClient::close() {
  if (closed_) return;
  closed_ = true;
  xcb().disconnect(connection_);
  xlib().closeDisplay(display_);
  unguardDisplay(display_);
}

void X11NativeClient::checkUsable() const {
  if (closed_) throw X11ClientError("client-closed");
  if (auto failure = displayFailure(display_)) throw X11ClientError(*failure);
}

// After a round trip: a failed XCB connection or a recorded Xlib failure.
void X11NativeClient::checkHealthy() {
  if (xcb().connectionHasError(connection_) != 0) markDisplayLost(display_);
  if (auto failure = displayFailure(display_)) throw X11ClientError(*failure);
}

std::uint32_t X11NativeClient::atom(std::string_view name) {
  checkUsable();
  const std::string text(name);
  const unsigned long atom = xlib().internAtom(display_, text.c_str(), 1);
  checkHealthy();
  return static_cast<std::uint32_t>(atom);
}

bool X11NativeClient::hasSelectionOwner(std::string_view name) {
  const std::uint32_t selection = atom(name);
  if (selection == 0) return false;
  const unsigned long owner = xlib().getSelectionOwner(display_, selection);
  checkHealthy();
  return owner != 0;
}

bool X11NativeClient::hasExtension(std::string_view name) {
  checkUsable();
  const std::string text(name);
  int opcode = 0;
  int event = 0;
  int error = 0;
  const int present = xlib().queryExtension(display_, text.c_str(), &opcode, &event, &error);
  checkHealthy();
  return present != 0;
}

std::uint32_t X11NativeClient::propertyAtom(std::string_view name) {
  // An atom, once it exists, names the same thing until the server resets,
  // which ends this connection: each is asked for once. One not there yet
  // is asked for again, as a client may make it later.
  if (auto known = property_atoms_.find(name); known != property_atoms_.end()) return known->second;
  const XcbFunctions& c = xcb();
  const xcb_intern_atom_cookie_t cookie =
      c.internAtom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_generic_error_t* error = nullptr;
  Malloced<xcb_intern_atom_reply_t> reply(c.internAtomReply(connection_, cookie, &error));
  Malloced<xcb_generic_error_t> ownedError(error);
  checkHealthy();
  if (!reply || ownedError) return 0;
  if (reply->atom != 0) property_atoms_.emplace(std::string(name), reply->atom);
  return reply->atom;
}

std::optional<X11Property> X11NativeClient::readProperty(std::uint32_t window, std::string_view property) {
  checkUsable();
  if (auto counted = property_reads_.find(property); counted != property_reads_.end()) {
    ++counted->second;
  } else {
    property_reads_.emplace(std::string(property), 1);
  }
  const std::uint32_t atom = propertyAtom(property);
  if (atom == 0) return std::nullopt;
  const XcbFunctions& c = xcb();
  const xcb_get_property_cookie_t cookie = c.getProperty(connection_, 0, window, atom, 0, 0, kMaxPropertyUnits);
  xcb_generic_error_t* error = nullptr;
  Malloced<xcb_get_property_reply_t> reply(c.getPropertyReply(connection_, cookie, &error));
  Malloced<xcb_generic_error_t> ownedError(error);
  checkHealthy();
  if (!reply || ownedError || reply->type == 0) return std::nullopt;
  const auto* value = static_cast<const char*>(c.getPropertyValue(reply.get()));
  const int length = c.getPropertyValueLength(reply.get());
  if (value == nullptr || length < 1) return std::nullopt;
  X11Property result;
  result.format = reply->format;
  if (reply->format == 8) {
    result.bytes.assign(value, static_cast<std::size_t>(length));
  } else if (reply->format == 32) {
    const std::size_t count = std::min<std::size_t>(reply->value_len, static_cast<std::size_t>(length) / 4);
    result.values.resize(count);
    std::memcpy(result.values.data(), value, count * 4);
  } else {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> X11NativeClient::readText(std::uint32_t window, std::string_view property) {
  auto read = readProperty(window, property);
  if (!read || read->format != 8 || read->bytes.empty()) return std::nullopt;
  return propertyText(read->bytes);
}

std::vector<std::uint32_t> X11NativeClient::readCardinals(std::uint32_t window, std::string_view property) {
  auto read = readProperty(window, property);
  if (!read || read->format != 32) return {};
  return read->values;
}

std::optional<std::uint32_t> X11NativeClient::readWindow(std::uint32_t window, std::string_view property) {
  const std::vector<std::uint32_t> values = readCardinals(window, property);
  if (values.empty() || values.front() == 0) return std::nullopt;
  return values.front();
}

std::optional<X11WindowClass> X11NativeClient::readWindowClass(std::uint32_t window) {
  auto read = readProperty(window, "WM_CLASS");
  if (!read || read->format != 8 || read->bytes.empty()) return std::nullopt;
  return windowClassFromBytes(read->bytes);
}

std::uint64_t X11NativeClient::propertyReadCount(std::string_view name) const {
  auto counted = property_reads_.find(name);
  return counted == property_reads_.end() ? 0 : counted->second;
}

void X11NativeClient::watchPropertyChanges(std::uint32_t window, bool watch) {
  checkUsable();
  const std::uint32_t mask = watch ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
  // Unchecked: a window destroyed meanwhile answers with an error event,
  // which takePropertyChanges drops.
  xcb().changeWindowAttributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
  xcb().flush(connection_);
  checkHealthy();
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> X11NativeClient::takePropertyChanges() {
  checkUsable();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
  while (Malloced<xcb_generic_event_t> event{xcb().pollForEvent(connection_)}) {
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    changes.emplace_back(notify->window, notify->atom);
  }
  checkHealthy();
  return changes;
}

}  // namespace qv::tracking
