#include "quillvane/bloc/workspace_filter_bloc.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "quillvane/services/api/api_exceptions.h"

namespace qv {
namespace {

void printWarning(const std::string& what, std::exception_ptr error) {
  std::printf("Warning: Failed to %s: %s\n", what.c_str(), describeFailure(error).c_str());
  std::fflush(stdout);
}

}  // namespace

bool matchesWorkspaceFilter(const WorkspaceFilter& filter, const schema::EpochEntity& epoch) {
  if (std::holds_alternative<AllFilter>(filter)) return true;
  if (std::holds_alternative<PrivateFilter>(filter)) {
    return epoch.visibility == "private" || !epoch.workspaceId || epoch.workspaceId->empty();
  }
  const auto& workspace = std::get<WorkspaceIdFilter>(filter);
  return epoch.visibility == "team" && epoch.workspaceId == workspace.workspaceId;
}

std::size_t WorkspaceFilterHash::operator()(const WorkspaceFilter& filter) const {
  if (std::holds_alternative<AllFilter>(filter)) return std::hash<std::string>()("all");
  if (std::holds_alternative<PrivateFilter>(filter)) return std::hash<std::string>()("private");
  return std::hash<std::string>()("workspace:" + std::get<WorkspaceIdFilter>(filter).workspaceId);
}

WorkspaceFilterBloc::WorkspaceFilterBloc(WorkspaceMetadataLoader loader) : loader_(std::move(loader)) {}

WorkspaceFilterBloc::~WorkspaceFilterBloc() { *alive_ = false; }

void WorkspaceFilterBloc::selectFilter(WorkspaceFilter filter) {
  if (isDisposed_) return;
  filterSubject_.add(std::move(filter));
}

void WorkspaceFilterBloc::setAvailableWorkspaces(std::vector<WorkspaceMetadata> workspaces) {
  if (isDisposed_) return;
  workspacesSubject_.add(std::move(workspaces));
}

Task<void> WorkspaceFilterBloc::loadAndPublish(std::shared_ptr<bool> alive, WorkspaceFilterBloc* self,
                                               bool forceRefresh, std::string what, bool publishEmptyOnFailure) {
  if (!*alive) co_return;
  WorkspaceMetadataLoader loader = self->loader_;
  std::optional<std::vector<WorkspaceMetadata>> loaded;
  std::exception_ptr failure;
  try {
    if (loader) {
      loaded = co_await loader(forceRefresh);
    } else {
      loaded.emplace();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure && !self->isDisposed_) printWarning(what, failure);
  if (loaded) {
    self->setAvailableWorkspaces(std::move(*loaded));
  } else if (publishEmptyOnFailure) {
    self->setAvailableWorkspaces({});
  }
}

Task<void> WorkspaceFilterBloc::loadAvailableWorkspaces() {
  return loadAndPublish(alive_, this, false, "load available workspaces", true);
}

Task<void> WorkspaceFilterBloc::refreshWorkspaces() {
  return loadAndPublish(alive_, this, true, "refresh workspaces", false);
}

std::vector<schema::EpochEntity> WorkspaceFilterBloc::filterEpochs(std::vector<schema::EpochEntity> epochs) const {
  const WorkspaceFilter filter = currentFilterValue();
  std::vector<schema::EpochEntity> kept;
  kept.reserve(epochs.size());
  for (schema::EpochEntity& epoch : epochs) {
    if (matchesWorkspaceFilter(filter, epoch)) kept.push_back(std::move(epoch));
  }
  return kept;
}

EpochListTransformer WorkspaceFilterBloc::epochFilterTransformer() const {
  return [this](std::vector<schema::EpochEntity> epochs) { return filterEpochs(std::move(epochs)); };
}

void WorkspaceFilterBloc::dispose() {
  if (isDisposed_) return;
  isDisposed_ = true;
  filterSubject_.close();
  workspacesSubject_.close();
}

}  // namespace qv
