// The account connection: signs a new Jira account in through the browser,
// learns its identity and stores its sites under it. Holds the Jira session
// scope current when it was made and runs every connection in it, as an
// interactive flow (the only kind that may open the browser).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/integrations/atlassian/jira_session_scope.h"

namespace qv::jira {

struct ConnectedIdentity {
  std::string identity;
};

class AtlassianAuthService {
 public:
  virtual ~AtlassianAuthService() = default;
  // `onStage` hears "oauth", then "fetching".
  virtual Task<ConnectedIdentity> connect(std::function<void(const std::string&)> onStage) = 0;
};

class DefaultAtlassianAuthService final : public AtlassianAuthService {
 public:
  explicit DefaultAtlassianAuthService(std::shared_ptr<JiraSessionScope> scope) : scope_(std::move(scope)) {}

  Task<ConnectedIdentity> connect(std::function<void(const std::string&)> onStage) override;

 private:
  std::shared_ptr<JiraSessionScope> scope_;
};

// Runs `task` as a flow a person started: a request that finds no token may
// open the browser for a sign-in.
Task<void> runInteractively(Task<void> task);

}  // namespace qv::jira
