// The boundary between the engine and the application library. The engine
// loads lib/libquillvane_app.so beside the executable with dlopen and calls its
// one exported C entry point on the main loop, with the entry-point arguments
// and a host through which the application mounts its root widget and reaches
// the platform channels.
#pragma once

#include <gtk/gtk.h>

#include "engine/channel.h"

namespace qv::engine {

// The host and its messenger live as long as the view. When the view goes, the
// root widget is destroyed first, then the plugins, then the messenger; channels
// the application keeps outside its widgets must be released before that.
class Host {
 public:
  virtual ~Host() = default;
  // Puts the application's root widget into the view (replacing any before) and shows it.
  virtual void mountRoot(GtkWidget* root) = 0;
  virtual Messenger& messenger() = 0;
  virtual GtkWindow* window() = 0;
  // The folder of the bundle's assets (data/ beside the executable).
  virtual const char* assetDirectory() const = 0;
};

}  // namespace qv::engine

// Exported by the application library. Returns 0 when the application started;
// another value or an exception is a failed start. `argv` holds `argc`
// arguments and a terminating null, valid during the call.
#define QV_APP_ENTRY_POINT "quillvane_app_main"
extern "C" {
typedef int (*QvAppEntryPoint)(qv::engine::Host* host, int argc, const char* const* argv);
}
