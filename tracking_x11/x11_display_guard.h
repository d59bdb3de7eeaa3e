// Keeps an X error on one of our own displays from ending the process.
// Xlib's default handlers exit on a protocol error and on a lost connection;
// a guarded display instead records what happened, and the reader that owns
// it reports a read error. The handlers are process-wide: errors of displays
// that are not ours go to the handlers installed before (GTK's in the
// program), so those stay in charge of their own displays.
#pragma once

#include <optional>
#include <string>

struct _XDisplay;

namespace qv::tracking {

using Display = _XDisplay;

inline constexpr char kX11ConnectionLost[] = "x-connection-lost";
inline constexpr char kX11ProtocolError[] = "x-protocol-error";

// Registers `display` until unguard(); safe from any thread.
void guardDisplay(Display* display);
void unguardDisplay(Display* display);

// The first failure recorded for a guarded display since it was guarded:
// kX11ConnectionLost or kX11ProtocolError. A lost connection stays recorded.
std::optional<std::string> displayFailure(Display* display);
// Marks the connection lost (an XCB connection of the same reader failed).
void markDisplayLost(Display* display);

}  // namespace qv::tracking
