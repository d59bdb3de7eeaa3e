// Registration of the file chooser plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "FileChooserPlugin".
void file_chooser_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
