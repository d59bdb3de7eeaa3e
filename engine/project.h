// The engine's side of a project: the entry-point arguments it carries.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace qv::engine {

const std::vector<std::string>& entrypointArguments(const QvEngineProject* project);

}  // namespace qv::engine
