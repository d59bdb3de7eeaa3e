// jiraErrorHandler: runs one Jira REST call with the Jira error mapping. A 401
// or a token failure clears the client's stored tokens and runs the call once
// more (its outcome is final); a 404 becomes IntegrationStateException
// "Resource not found: <message>"; everything else passes unchanged.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "base/async/task.h"
#include "quillvane/integrations/atlassian/authenticated_client.h"
#include "quillvane/integrations/atlassian/integration_exceptions.h"

namespace qv::jira {

template <class T>
Task<T> jiraErrorHandler(std::shared_ptr<AuthenticatedClient> client, std::function<Task<T>()> call) {
  bool retry = false;
  try {
    co_return co_await call();
  } catch (const JiraRestError& error) {
    if (error.statusCode() == 404) {
      throw IntegrationStateException("Resource not found: " + error.message(),
                                      IntegrationStateExceptionStatus::doesNotExist);
    }
    if (error.statusCode() != 401) throw;
    retry = true;
  } catch (const IntegrationAuthException&) {
    retry = true;
  }
  if (retry && client) co_await client->clearTokens();
  co_return co_await call();
}

}  // namespace qv::jira
