#include <X11/Xlib.h>

#include "engine/engine.h"
#include "runner/my_application.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {

// What the shared libraries' constructors allocate lives as long as the
// process, and GLib drops its first quark block without freeing it once
// more than 2048 quarks exist; those frames carry no frame pointers, so no
// suppression can name the allocation. Leak tracking is off just while the
// libraries load: an executable's preinit functions run before any library's
// constructor, its own constructors after them all.
void ignoreLibraryConstructorAllocations() { __lsan_disable(); }

__attribute__((constructor(101))) void trackAllocationsAgain() { __lsan_enable(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const qvIgnoreLoadTimeAllocations)() =
    ignoreLibraryConstructorAllocations;
#endif

int main(int argc, char** argv) {
  // Before any other X call: plugins and the application may use Xlib from
  // other threads.
  if (XInitThreads() == 0) {
    g_warning("Unable to initialize Xlib thread support");
    return 1;
  }
  MyApplication* application = my_application_new();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  qv_engine_finish_pending_work();
  g_object_unref(application);
  return status;
}
