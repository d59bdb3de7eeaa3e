// The runner-facing side of the engine: a project that carries the entry-point
// arguments, and a view widget that, once realized, loads the application
// library and runs its entry point on the main loop. The view is also the
// plugin registry.
#pragma once

#include <gtk/gtk.h>

#include "engine/plugin_registrar.h"

extern "C" {

typedef struct _QvEngineProject QvEngineProject;

// Reference counted; a new project holds one reference.
QvEngineProject* qv_engine_project_new(void);
void qv_engine_project_ref(QvEngineProject* project);
void qv_engine_project_unref(QvEngineProject* project);
// Copies the NULL-terminated vector; NULL stands for no arguments.
void qv_engine_project_set_entrypoint_arguments(QvEngineProject* project, char** arguments);

#define QV_TYPE_ENGINE_VIEW (qv_engine_view_get_type())
G_DECLARE_FINAL_TYPE(QvEngineView, qv_engine_view, QV, ENGINE_VIEW, GtkBin)

// A GtkContainer holding the application's root widget. It keeps its own
// reference to the project. Once the view is realized and has drawn its first
// frame (or a quarter second has passed without one), the application library
// loads on a thread and then its entry point runs once, from the main loop,
// below GTK's redraw in priority; when the application library
// cannot be loaded or started the program ends with a message on standard
// error and exit status 1. Giving the view the focus moves it into the
// application's root, at once or when the root is mounted.
GtkWidget* qv_engine_view_new(QvEngineProject* project);
qv::engine::PluginRegistry* qv_engine_view_get_registry(GtkWidget* view);

// For the program's end, once its main loop has stopped: runs what is ready on
// the default main context (the application's tasks that the calls cancelled
// by a closing view woke), so they finish and free what they hold.
void qv_engine_finish_pending_work(void);

}
