// The runner's GTK application: a non-unique application that keeps the
// command-line arguments (without the program name) for the application's
// entry point and opens its one window, hosting the engine view, on activation.
#pragma once

#include <gtk/gtk.h>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// A new application; the caller owns the reference.
MyApplication* my_application_new();
