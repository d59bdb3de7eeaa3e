// The runner-facing side of the engine: a project that carries the entry-point
// arguments, and a view widget that, once realized, loads the application
// library and runs its entry point on the main loop. The view is also the
// plugin registry.
#pragma once

#include <gtk/gtk.h>

#include "engine/plugin_registrar.h"

extern "C" {

typedef struct _QvEngineProject QvEngineProject;

QvEngineProject* qv_engine_project_new(void);
void qv_engine_project_ref(QvEngineProject* project);
void qv_engine_project_unref(QvEngineProject* project);
// Copies the NULL-terminated vector.
void qv_engine_project_set_entrypoint_arguments(QvEngineProject* project, char** arguments);

// A GtkContainer holding the application's root widget. It keeps its own
// reference to the project.
GtkWidget* qv_engine_view_new(QvEngineProject* project);
qv::engine::PluginRegistry* qv_engine_view_get_registry(GtkWidget* view);

}
