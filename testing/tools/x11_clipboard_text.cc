// Prints the text of the X CLIPBOARD selection as another X client sees it:
// it asks the selection's owner for UTF8_STRING and writes what arrives to
// standard output. Exits 1 when no owner answers within five seconds.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

int main() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) return 2;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  const xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
  const xcb_atom_t clipboard = atomNamed(connection, "CLIPBOARD");
  const xcb_atom_t utf8 = atomNamed(connection, "UTF8_STRING");
  const xcb_atom_t target = atomNamed(connection, "QV_CLIPBOARD_TEXT");
  xcb_convert_selection(connection, window, clipboard, utf8, target, XCB_CURRENT_TIME);
  xcb_flush(connection);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* event = xcb_poll_for_event(connection);
    if (event == nullptr) {
      pollfd wait{xcb_get_file_descriptor(connection), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (poll(&wait, 1, static_cast<int>(left.count()) + 1) < 0 || xcb_connection_has_error(connection)) break;
      continue;
    }
    const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    const xcb_atom_t property = notified ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
    std::free(event);
    if (!notified) continue;
    if (property == XCB_ATOM_NONE) return 1;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, target, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (reply == nullptr) return 1;
    const std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    std::fwrite(text.data(), 1, text.size(), stdout);
    xcb_disconnect(connection);
    return 0;
  }
  xcb_disconnect(connection);
  return 1;
}
