// A small read-only X11 client: an Xlib display for atoms, selection owners
// and extensions, and a separate XCB connection to the same server for
// window property reads and property-change events. Libraries are loaded at
// run time; the client never changes anything on the server (`atom` never
// creates one; selecting events only sets this client's own event mask).
// Used from the event loop only; every call but `takePropertyChanges` is a
// synchronous round trip.
//
// Missing, empty or differently formatted properties answer none or empty.
// A lost connection or an X protocol error on either connection throws
// X11ClientError instead of ending the process, from then on at every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracking_x11/x11_coded_error.h"
#include "tracking_x11/x11_property_text.h"

struct _XDisplay;
struct xcb_connection_t;

namespace qv::tracking {

// The connection failed (code kX11ConnectionLost) or the server refused a
// request (kX11ProtocolError), or the client is closed ("client-closed").
class X11ClientError : public X11CodedError {
 public:
  explicit X11ClientError(std::string code) : X11CodedError("X11 client failed: ", std::move(code)) {}
};

// One property read: the bytes of a format-8 property, the values of a
// format-32 one.
struct X11Property {
  int format = 0;
  std::string bytes;
  std::vector<std::uint32_t> values;
};

class X11NativeClient {
 public:
  // None when the libraries cannot be loaded or either connection cannot be
  // made; `displayName` none means the environment's DISPLAY.
  static std::unique_ptr<X11NativeClient> tryOpen(const std::optional<std::string>& displayName = std::nullopt);

  ~X11NativeClient();
  X11NativeClient(const X11NativeClient&) = delete;
  X11NativeClient& operator=(const X11NativeClient&) = delete;

  // Closes both connections once; later calls do nothing.
  void close();
  bool isClosed() const { return closed_; }

  std::uint32_t rootWindow() const { return root_window_; }
  std::int32_t screenNumber() const { return screen_number_; }

  // The id of an existing atom, or 0.
  std::uint32_t atom(std::string_view name);
  bool hasSelectionOwner(std::string_view name);
  bool hasExtension(std::string_view name);

  std::optional<std::string> readText(std::uint32_t window, std::string_view property);
  std::vector<std::uint32_t> readCardinals(std::uint32_t window, std::string_view property);
  // The first value when it is not 0.
  std::optional<std::uint32_t> readWindow(std::uint32_t window, std::string_view property);
  std::optional<X11WindowClass> readWindowClass(std::uint32_t window);

  // Asks for (or, with false, stops) the server's notices of property
  // changes on `window`; a window that is gone is no failure.
  void watchPropertyChanges(std::uint32_t window, bool watch);
  // The (window, property atom) pairs changed since the last call, in order;
  // reads only what has already arrived.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> takePropertyChanges();
  // Atom ids through the property connection, 0 when the atom does not exist.
  std::uint32_t propertyAtomId(std::string_view name) { return propertyAtom(name); }
  // Reads of the property `name` made so far.
  std::uint64_t propertyReadCount(std::string_view name) const;

 private:
  X11NativeClient(_XDisplay* display, xcb_connection_t* connection);

  std::optional<X11Property> readProperty(std::uint32_t window, std::string_view property);
  std::uint32_t propertyAtom(std::string_view name);
  void checkUsable() const;
  void checkHealthy();

  _XDisplay* display_;
  xcb_connection_t* connection_;
  std::uint32_t root_window_ = 0;
  std::int32_t screen_number_ = 0;
  bool closed_ = false;
  std::map<std::string, std::uint64_t, std::less<>> property_reads_;
  std::map<std::string, std::uint32_t, std::less<>> property_atoms_;
};

}  // namespace qv::tracking
