// A stand-in application for the runner's own window tests: it mounts a plain
// root and leaves the window as the runner made it (the real application
// reshapes it), and says "first-frame" once the root has been drawn.
#include <gtk/gtk.h>

#include <cstdio>

#include "engine/host.h"

namespace {

gboolean announceFirstFrame(GtkWidget* widget, cairo_t*, gpointer) {
  std::fputs("first-frame\n", stderr);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(announceFirstFrame), nullptr);
  return FALSE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quillvane_app_main(qv::engine::Host* host, int, const char* const*) {
  GtkWidget* root = gtk_label_new("window rule");
  g_signal_connect(root, "draw", G_CALLBACK(announceFirstFrame), nullptr);
  host->mountRoot(root);
  return 0;
}
