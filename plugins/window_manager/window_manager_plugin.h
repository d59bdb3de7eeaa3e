// Registration of the window manager plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "WindowManagerPlugin".
void window_manager_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
