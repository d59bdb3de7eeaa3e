// The wrapper's worklog calls: add, update and delete one worklog of an
// issue on a site's Jira REST base.
#include "quillvane/integrations/atlassian/jira_error_handler.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/integrations/integration_text.h"

namespace qv::jira {

namespace {

std::string worklogPath(const std::string& issueKey) {
  return "rest/api/3/issue/" + integrations::uriComponent(issueKey) + "/worklog";
}

}  // namespace

Task<nlohmann::ordered_json> JiraIntegrationAPIWrapper::syncWorklog(nlohmann::ordered_json worklog, std::string siteId,
                                                                    std::string issueKey, std::string userEmail) {
  std::function<Task<nlohmann::ordered_json>()> body = [worklog, siteId, issueKey, userEmail] {
    return sendWorklog(worklog, siteId, issueKey, userEmail);
  };
  return inSession(std::move(body));
}

Task<nlohmann::ordered_json> JiraIntegrationAPIWrapper::sendWorklog(nlohmann::ordered_json worklog,
                                                                    std::string siteId, std::string issueKey,
                                                                    std::string userEmail) {
  std::shared_ptr<AuthenticatedClient> client = getAuthenticatedClient(userEmail);
  if (!client) throw IntegrationAuthException("No authenticated client for " + userEmail);
  std::function<Task<nlohmann::json>()> call = [worklog, siteId, issueKey]() -> Task<nlohmann::json> {
    return [](nlohmann::ordered_json document, std::string site, std::string key) -> Task<nlohmann::json> {
      log()->trace("[JIRA][HTTP] making an HTTP call to updateWorklog");
      std::shared_ptr<JiraSiteApi> api = co_await jiraApi(site);
      std::string path = worklogPath(key);
      std::string method = "POST";
      if (auto id = document.find("id"); id != document.end() && id->is_string()) {
        path += "/" + integrations::uriComponent(id->get<std::string>());
        method = "PUT";
      }
      co_return co_await api->client()->sendJson(method, path, std::move(document));
    }(worklog, siteId, issueKey);
  };
  const nlohmann::json answer = co_await jiraErrorHandler<nlohmann::json>(client, std::move(call));
  session();
  if (!answer.is_object()) throw std::invalid_argument("Jira's worklog answer must be a JSON object.");
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(answer.dump());
  // Jira sends the id as text; a number is taken as its text.
  if (auto id = result.find("id"); id != result.end() && id->is_number_integer()) {
    *id = std::to_string(id->get<std::int64_t>());
  }
  co_return result;
}

Task<void> JiraIntegrationAPIWrapper::deleteWorklog(std::string siteId, std::string issueKey, std::string worklogId,
                                                    std::string userEmail) {
  std::function<Task<void>()> body = [siteId, issueKey, worklogId, userEmail] {
    return removeWorklog(siteId, issueKey, worklogId, userEmail);
  };
  return inSession(std::move(body));
}

Task<void> JiraIntegrationAPIWrapper::removeWorklog(std::string siteId, std::string issueKey, std::string worklogId,
                                                    std::string userEmail) {
  std::shared_ptr<AuthenticatedClient> client = getAuthenticatedClient(userEmail);
  if (!client) throw IntegrationAuthException("No authenticated client for " + userEmail);
  std::function<Task<nlohmann::json>()> call = [siteId, issueKey, worklogId]() -> Task<nlohmann::json> {
    return [](std::string site, std::string key, std::string id) -> Task<nlohmann::json> {
      log()->trace("[JIRA][HTTP] making an HTTP call to deleteWorklog");
      std::shared_ptr<JiraSiteApi> api = co_await jiraApi(site);
      co_return co_await api->client()->sendJson("DELETE", worklogPath(key) + "/" + integrations::uriComponent(id),
                                                 nullptr);
    }(siteId, issueKey, worklogId);
  };
  co_await jiraErrorHandler<nlohmann::json>(client, std::move(call));
  session();
}

}  // namespace qv::jira
