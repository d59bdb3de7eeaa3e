#include <X11/Xlib.h>

#include "runner/my_application.h"

int main(int argc, char** argv) {
  // Before any other X call: plugins and the application may use Xlib from
  // other threads.
  if (XInitThreads() == 0) {
    g_warning("Unable to initialize Xlib thread support");
    return 1;
  }
  MyApplication* application = my_application_new();
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  return status;
}
