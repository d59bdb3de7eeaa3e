// Registers the six native plugins on an engine view's plugin registry.
#pragma once

#include "engine/plugin_registrar.h"

void fl_register_plugins(qv::engine::PluginRegistry* registry);
