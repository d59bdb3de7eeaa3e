// WorkspaceFilterBloc: the user's choice of which Epochs the tracker shows
// (all of them, the private ones, or the team Epochs of one workspace) and
// the workspaces to choose from. One per session; the Epoch store filters
// every query result with it and re-reads on every selection.
//
// A local profile has no workspaces: until a metadata loader is attached
// the list stays empty. After dispose nothing is published or printed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "quillvane/bloc/epoch_replay_subject.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

struct AllFilter {
  friend bool operator==(const AllFilter&, const AllFilter&) = default;
};
// Private Epochs, and every Epoch without a workspace id.
struct PrivateFilter {
  friend bool operator==(const PrivateFilter&, const PrivateFilter&) = default;
};
// Team Epochs of one workspace.
struct WorkspaceIdFilter {
  std::string workspaceId;
  friend bool operator==(const WorkspaceIdFilter&, const WorkspaceIdFilter&) = default;
};

using WorkspaceFilter = std::variant<AllFilter, PrivateFilter, WorkspaceIdFilter>;

bool matchesWorkspaceFilter(const WorkspaceFilter& filter, const schema::EpochEntity& epoch);

struct WorkspaceFilterHash {
  std::size_t operator()(const WorkspaceFilter& filter) const;
};

// The workspaces of the account; forceRefresh bypasses the loader's cache.
using WorkspaceMetadataLoader = std::function<Task<std::vector<WorkspaceMetadata>>(bool forceRefresh)>;
using EpochListTransformer = std::function<std::vector<schema::EpochEntity>(std::vector<schema::EpochEntity>)>;

class WorkspaceFilterBloc {
 public:
  explicit WorkspaceFilterBloc(WorkspaceMetadataLoader loader = {});
  ~WorkspaceFilterBloc();
  WorkspaceFilterBloc(const WorkspaceFilterBloc&) = delete;
  WorkspaceFilterBloc& operator=(const WorkspaceFilterBloc&) = delete;

  // Publishes the filter, again when it is already selected.
  void selectFilter(WorkspaceFilter filter);
  const WorkspaceFilter& currentFilterValue() const { return filterSubject_.value(); }
  ReplaySubject<WorkspaceFilter>& filter() { return filterSubject_; }

  ReplaySubject<std::vector<WorkspaceMetadata>>& availableWorkspaces() { return workspacesSubject_; }
  const std::vector<WorkspaceMetadata>& availableWorkspacesValue() const { return workspacesSubject_.value(); }
  // Where the metadata service hands over a list it fetched.
  void setAvailableWorkspaces(std::vector<WorkspaceMetadata> workspaces);
  void setWorkspaceLoader(WorkspaceMetadataLoader loader) { loader_ = std::move(loader); }

  // A failed load publishes an empty list; a failed refresh keeps the
  // current one. Failures are printed on standard output.
  Task<void> loadAvailableWorkspaces();
  Task<void> refreshWorkspaces();

  // Keeps the Epochs the filter current at that moment matches, in order.
  std::vector<schema::EpochEntity> filterEpochs(std::vector<schema::EpochEntity> epochs) const;
  EpochListTransformer epochFilterTransformer() const;

  bool isDisposed() const { return isDisposed_; }
  void dispose();

 private:
  // None after a failure, which is printed unless disposed meanwhile.
  // A load outlives the filter when the session ends first: it reads the
  // filter only while `alive` says it is there.
  static Task<void> loadAndPublish(std::shared_ptr<bool> alive, WorkspaceFilterBloc* self, bool forceRefresh,
                                   std::string what, bool publishEmptyOnFailure);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  WorkspaceMetadataLoader loader_;
  bool isDisposed_ = false;
  ReplaySubject<WorkspaceFilter> filterSubject_{AllFilter{}};
  ReplaySubject<std::vector<WorkspaceMetadata>> workspacesSubject_{std::vector<WorkspaceMetadata>{}};
};

}  // namespace qv
