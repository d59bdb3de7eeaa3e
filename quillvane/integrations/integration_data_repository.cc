#include "quillvane/integrations/integration_data_repository.h"

#include <algorithm>

#include "base/text/unicode_case.h"
#include "quillvane/integrations/integration_text.h"

namespace qv {

namespace {

// U+00B7 between the workspace's name and slug.
constexpr char kHintSeparator[] = " \xC2\xB7 ";

void appendUnseen(std::vector<std::string>& merged, std::set<std::string>& seen, const std::vector<std::string>& part) {
  for (const std::string& entry : part) {
    if (seen.insert(entry).second) merged.push_back(entry);
  }
}

}  // namespace

std::vector<std::string> IntegrationDataRepository::data() const {
  std::vector<std::string> merged;
  std::set<std::string> seen;
  appendUnseen(merged, seen, jira_);
  appendUnseen(merged, seen, multicaData());
  appendUnseen(merged, seen, project_keys_);
  return merged;
}

std::vector<MulticaIntegrationSuggestion> IntegrationDataRepository::multicaSuggestions() const {
  std::vector<MulticaIntegrationSuggestion> all;
  for (const auto& [workspaceId, suggestions] : multica_) all.insert(all.end(), suggestions.begin(), suggestions.end());
  return all;
}

std::vector<std::string> IntegrationDataRepository::multicaData() const {
  const std::vector<MulticaIntegrationSuggestion> suggestions = multicaSuggestions();
  std::map<std::string, std::set<std::string>> workspacesOf;
  for (const auto& suggestion : suggestions) {
    workspacesOf[toUpperUnicode(suggestion.identifier)].insert(suggestion.workspaceId);
  }
  std::vector<std::string> entries;
  entries.reserve(suggestions.size());
  for (const auto& suggestion : suggestions) {
    std::string entry = suggestion.identifier + "@" + suggestion.title;
    if (workspacesOf[toUpperUnicode(suggestion.identifier)].size() > 1) {
      entry += " [" + suggestion.workspaceName + kHintSeparator + suggestion.workspaceSlug + "]";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void IntegrationDataRepository::updateJira(std::vector<std::string> entries) {
  jira_ = std::move(entries);
  emit();
}

void IntegrationDataRepository::updateProjectKeys(std::vector<std::string> entries) {
  project_keys_ = std::move(entries);
  emit();
}

void IntegrationDataRepository::updateMulticaWorkspace(const std::string& workspaceId,
                                                       std::vector<MulticaIntegrationSuggestion> suggestions) {
  multica_[workspaceId] = std::move(suggestions);
  emit();
}

void IntegrationDataRepository::removeMulticaWorkspace(const std::string& workspaceId) {
  if (multica_.erase(workspaceId) > 0) emit();
}

void IntegrationDataRepository::retainMulticaWorkspaces(const std::set<std::string>& workspaceIds) {
  const std::size_t removed =
      std::erase_if(multica_, [&](const auto& entry) { return !workspaceIds.contains(entry.first); });
  if (removed > 0) emit();
}

void IntegrationDataRepository::updateMultica() {
  multica_.clear();
  emit();
}

std::optional<std::string> IntegrationDataRepository::exactJiraIdentifier(std::string_view title) const {
  const std::string candidate = integrations::keyOfTitle(title);
  for (const std::string& entry : jira_) {
    std::string key = integrations::keyOfTitle(entry);
    if (!key.empty() && key == candidate) return key;
  }
  return std::nullopt;
}

void IntegrationDataRepository::emit() {
  if (closed_) return;
  stream_.add(data());
}

}  // namespace qv
