// The X client libraries, loaded by soname at run time so that the program
// starts (and reports X11 capture unavailable) where they are missing. Each
// library is opened at most once per process and never unloaded: Xlib keeps
// process-wide state (its error handlers) that must outlive every display.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <stdexcept>
#include <string>

struct _XDisplay;

namespace qv::tracking {

// A library or one of its entry points could not be loaded.
class X11LibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Xlib's own header defines hundreds of bare macros (None, Success, Status,
// True...) that break unrelated code compiled after it, so the few entry
// points used here are declared by their C signatures instead. XIDs and atoms
// are unsigned long, Bool and Status int.
using XlibDisplay = _XDisplay;
using XlibErrorHandler = int (*)(XlibDisplay*, void* errorEvent);
using XlibIOErrorHandler = int (*)(XlibDisplay*);
using XlibIOErrorExitHandler = void (*)(XlibDisplay*, void* userData);

struct XlibFunctions {
  XlibDisplay* (*openDisplay)(const char* name);
  int (*closeDisplay)(XlibDisplay*);
  unsigned long (*defaultRootWindow)(XlibDisplay*);
  int (*defaultScreen)(XlibDisplay*);
  unsigned long (*internAtom)(XlibDisplay*, const char* name, int onlyIfExists);
  unsigned long (*getSelectionOwner)(XlibDisplay*, unsigned long selection);
  int (*queryExtension)(XlibDisplay*, const char* name, int* majorOpcode, int* firstEvent, int* firstError);
  int (*free)(void*);
  XlibErrorHandler (*setErrorHandler)(XlibErrorHandler);
  XlibIOErrorHandler (*setIOErrorHandler)(XlibIOErrorHandler);
  // Present from libX11 1.7 on; without it a lost connection still exits.
  void (*setIOErrorExitHandler)(XlibDisplay*, XlibIOErrorExitHandler, void* userData);
};

// The screen saver extension's XScreenSaverInfo.
struct XssInfo {
  unsigned long window;
  int state;
  int kind;
  unsigned long tilOrSince;
  // Milliseconds since the last input.
  unsigned long idle;
  unsigned long eventMask;
};

struct XcbFunctions {
  decltype(&xcb_connect) connect;
  decltype(&xcb_connection_has_error) connectionHasError;
  decltype(&xcb_disconnect) disconnect;
  decltype(&xcb_intern_atom) internAtom;
  decltype(&xcb_intern_atom_reply) internAtomReply;
  decltype(&xcb_get_property) getProperty;
  decltype(&xcb_get_property_reply) getPropertyReply;
  decltype(&xcb_get_property_value) getPropertyValue;
  decltype(&xcb_get_property_value_length) getPropertyValueLength;
  decltype(&xcb_change_window_attributes) changeWindowAttributes;
  decltype(&xcb_poll_for_event) pollForEvent;
  decltype(&xcb_flush) flush;
};

struct XssFunctions {
  int (*queryExtension)(XlibDisplay*, int* eventBase, int* errorBase);
  XssInfo* (*allocInfo)();
  int (*queryInfo)(XlibDisplay*, unsigned long drawable, XssInfo* info);
};

inline constexpr char kXlibSoname[] = "libX11.so.6";
inline constexpr char kXcbSoname[] = "libxcb.so.1";
inline constexpr char kXssSoname[] = "libXss.so.1";

// Each throws X11LibraryUnavailable naming the library and the loader's
// reason; a failed load is tried again by the next caller.
const XlibFunctions& xlib();
const XcbFunctions& xcb();
const XssFunctions& xss();

}  // namespace qv::tracking
