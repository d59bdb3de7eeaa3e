// ProjectKeysRemoteService: the project keys of one workspace as the backend
// keeps them, the workspace's own scope first, then the user's. Never
// fails: a scope that cannot be read contributes nothing, with a trace.
// Keys come back trimmed, inner white space runs as one blank, no blanks,
// and each key once ignoring case (its first form kept).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

// The completion entries of project keys, in order: of each key the text
// before its first "@", trimmed, then "@"; blanks and exact repeats dropped.
std::vector<std::string> projectKeyEntries(const std::vector<std::string>& keys);

class ProjectKeysRemoteService {
 public:
  ProjectKeysRemoteService(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<AppLogger> log)
      : api_(std::move(api)), log_(std::move(log)) {}

  Task<std::vector<std::string>> fetchProjectKeys(std::string workspaceId);

 private:
  Task<std::vector<std::string>> readScope(std::string workspaceId, std::string scope);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<AppLogger> log_;
};

}  // namespace qv
