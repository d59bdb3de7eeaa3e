// The baseline of the start-up benchmark: the least a GTK 3 program does to
// show a window like the bundle's, printing "first-frame" on its first draw.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean reportFirstDraw(GtkWidget* widget, cairo_t*, gpointer) {
  std::fputs("first-frame\n", stderr);
  std::fflush(stderr);
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(reportFirstDraw), nullptr);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillvane Tracker");
  gtk_window_set_default_size(GTK_WINDOW(window), 396, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* label = gtk_label_new("Quillvane");
  g_signal_connect(label, "draw", G_CALLBACK(reportFirstDraw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), label);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
