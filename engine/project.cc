#include "engine/project.h"

struct _QvEngineProject {
  gatomicrefcount references;
  std::vector<std::string> entrypointArguments;
};

QvEngineProject* qv_engine_project_new(void) {
  auto* project = new QvEngineProject{};
  g_atomic_ref_count_init(&project->references);
  return project;
}

void qv_engine_project_ref(QvEngineProject* project) { g_atomic_ref_count_inc(&project->references); }

void qv_engine_project_unref(QvEngineProject* project) {
  if (g_atomic_ref_count_dec(&project->references)) {
    delete project;
  }
}

void qv_engine_project_set_entrypoint_arguments(QvEngineProject* project, char** arguments) {
  project->entrypointArguments.clear();
  for (char** argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    project->entrypointArguments.emplace_back(*argument);
  }
}

namespace qv::engine {

const std::vector<std::string>& entrypointArguments(const QvEngineProject* project) {
  return project->entrypointArguments;
}

}  // namespace qv::engine
