// Registration of the url launcher plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "UrlLauncherPlugin".
void url_launcher_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
