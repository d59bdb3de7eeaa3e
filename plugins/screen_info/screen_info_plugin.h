// Registration of the screen info plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "ScreenInfoPlugin".
void screen_info_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
