// Registration of the secure storage plugin on an engine view.
#pragma once

#include "engine/plugin_registrar.h"

// Registered under the plugin name "SecureStoragePlugin".
void secure_storage_plugin_register_with_registrar(qv::engine::PluginRegistrar* registrar);
