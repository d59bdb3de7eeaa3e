// Registration of the tray plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "TrayPlugin".
void tray_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
