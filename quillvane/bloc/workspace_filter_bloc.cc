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

void WorkspaceFilterBloc::selectFilter(WorkspaceFilter filter) {
  if (isDisposed_) return;
  filterSubject_.add(std::move(filter));
}

void WorkspaceFilterBloc::setAvailableWorkspaces(std::vector<WorkspaceMetadata> workspaces) {
  if (isDisposed_) return;
  workspacesSubject_.add(std::move(workspaces));
}

Task<std::optional<std::vector<WorkspaceMetadata>>> WorkspaceFilterBloc::loadOrWarn(bool forceRefresh,
                                                                                 std::string what) {
  std::optional<std::vector<WorkspaceMetadata>> loaded;
  std::exception_ptr failure;
  try {
    if (loader_) {
      loaded = co_await loader_(forceRefresh);
    } else {
      loaded.emplace();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !isDisposed_) printWarning(what, failure);
  co_return loaded;
}

Task<void> WorkspaceFilterBloc::loadAvailableWorkspaces() {
  std::optional<std::vector<WorkspaceMetadata>> loaded = co_await loadOrWarn(false, "load available workspaces");
  setAvailableWorkspaces(loaded ? std::move(*loaded) : std::vector<WorkspaceMetadata>{});
}

Task<void> WorkspaceFilterBloc::refreshWorkspaces() {
  std::optional<std::vector<WorkspaceMetadata>> loaded = co_await loadOrWarn(true, "refresh workspaces");
  if (loaded) setAvailableWorkspaces(std::move(*loaded));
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
