#include "quillvane/integrations/project_keys_remote_service.h"

#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/unicode_case.h"
#include "quillvane/integrations/integration_text.h"

namespace qv {

namespace {

// The rows of a body: the body itself as an array, or its "results" array.
const nlohmann::json* rowsOf(const nlohmann::json& body) {
  if (body.is_array()) return &body;
  if (!body.is_object()) return nullptr;
  auto results = body.find("results");
  return results != body.end() && results->is_array() ? &*results : nullptr;
}

std::vector<std::string> normalisedKeys(const std::vector<std::string>& raw) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const std::string& text : raw) {
    std::string key = integrations::collapsedWhitespace(text);
    if (key.empty() || !seen.insert(toLowerUnicode(key)).second) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

std::vector<std::string> projectKeyEntries(const std::vector<std::string>& keys) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    const std::string project = integrations::trimmedText(std::string_view(key).substr(0, key.find('@')));
    if (project.empty()) continue;
    std::string entry = project + "@";
    if (seen.insert(entry).second) entries.push_back(std::move(entry));
  }
  return entries;
}

Task<std::vector<std::string>> ProjectKeysRemoteService::fetchProjectKeys(std::string workspaceId) {
  std::vector<std::string> raw = co_await readScope(workspaceId, "workspace");
  std::vector<std::string> user = co_await readScope(workspaceId, "user");
  raw.insert(raw.end(), user.begin(), user.end());
  co_return normalisedKeys(raw);
}

Task<std::vector<std::string>> ProjectKeysRemoteService::readScope(std::string workspaceId, std::string scope) {
  std::vector<std::string> keys;
  std::string failure;
  try {
    const std::string path =
        "/portal/project-configs/?workspace_id=" + integrations::uriComponent(workspaceId) + "&scope=" + scope;
    HttpResponse response = co_await api_->authenticatedPortalGet(path);
    if (response.status < 200 || response.status > 299) {
      log_->trace("[PROJECT_KEYS] Fetch failed (" + scope + ") " + std::to_string(response.status));
      co_return keys;
    }
    const nlohmann::json body = nlohmann::json::parse(response.body);
    if (const nlohmann::json* rows = rowsOf(body)) {
      for (const nlohmann::json& row : *rows) {
        if (!row.is_object()) continue;
        auto key = row.find("project_key");
        if (key != row.end() && key->is_string()) keys.push_back(key->get<std::string>());
      }
    }
    co_return keys;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  log_->trace("[PROJECT_KEYS] Fetch failed (" + scope + "): " + failure);
  co_return std::vector<std::string>{};
}

}  // namespace qv
