#include "quillvane/integrations/atlassian/jira_config_models.h"

#include <stdexcept>

namespace qv::jira {

namespace {

const nlohmann::json& member(const nlohmann::json& json, const char* name, const char* what) {
  if (!json.is_object()) throw std::invalid_argument(std::string(what) + " must be a JSON object.");
  auto found = json.find(name);
  static const nlohmann::json kNull;
  return found == json.end() ? kNull : *found;
}

std::string text(const nlohmann::json& json, const char* name, const char* what) {
  const nlohmann::json& value = member(json, name, what);
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " \"" + name + "\" must be a string.");
  return value.get<std::string>();
}

bool flag(const nlohmann::json& json, const char* name, const char* what, bool fallback) {
  const nlohmann::json& value = member(json, name, what);
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) throw std::invalid_argument(std::string(what) + " \"" + name + "\" must be a boolean.");
  return value.get<bool>();
}

bool requiredFlag(const nlohmann::json& json, const char* name, const char* what) {
  const nlohmann::json& value = member(json, name, what);
  if (!value.is_boolean()) throw std::invalid_argument(std::string(what) + " \"" + name + "\" must be a boolean.");
  return value.get<bool>();
}

std::vector<std::string> texts(const nlohmann::json& json, const char* name, const char* what) {
  const nlohmann::json& value = member(json, name, what);
  if (!value.is_array()) throw std::invalid_argument(std::string(what) + " \"" + name + "\" must be a list of strings.");
  std::vector<std::string> result;
  for (const auto& item : value) {
    if (!item.is_string()) throw std::invalid_argument(std::string(what) + " \"" + name + "\" must be a list of strings.");
    result.push_back(item.get<std::string>());
  }
  return result;
}

// A Jira status-details object with only the members that have a value.
nlohmann::json withoutNulls(const nlohmann::json& json) {
  if (!json.is_object()) return json;
  nlohmann::json kept = nlohmann::json::object();
  for (const auto& [name, value] : json.items()) {
    if (!value.is_null()) kept[name] = withoutNulls(value);
  }
  return kept;
}

OrderedJson ordered(const nlohmann::json& json) { return OrderedJson::parse(json.dump()); }

OrderedJson statusesJson(const JiraProjectStatuses& statuses) {
  OrderedJson json = OrderedJson::object();
  for (const auto& [projectId, issues] : statuses) {
    OrderedJson list = OrderedJson::array();
    for (const QuillvaneJiraIssue& issue : issues) list.push_back(issue.toJson());
    json[projectId] = std::move(list);
  }
  return json;
}

}  // namespace

JiraSite JiraSite::fromJson(const nlohmann::json& json) {
  constexpr char what[] = "A Jira site";
  JiraSite site;
  site.id = text(json, "id", what);
  site.name = text(json, "name", what);
  site.url = text(json, "url", what);
  site.scopes = texts(json, "scopes", what);
  site.avatarUrl = text(json, "avatarUrl", what);
  site.enabled = flag(json, "enabled", what, true);
  site.assignedToMe = flag(json, "assignedToMe", what, true);
  site.inProgress = flag(json, "inProgress", what, true);
  site.userEmail = text(json, "userEmail", what);
  return site;
}

OrderedJson JiraSite::toJson() const {
  OrderedJson json;
  json["id"] = id;
  json["name"] = name;
  json["url"] = url;
  json["scopes"] = scopes;
  json["avatarUrl"] = avatarUrl;
  json["enabled"] = enabled;
  json["assignedToMe"] = assignedToMe;
  json["inProgress"] = inProgress;
  json["userEmail"] = userEmail;
  return json;
}

std::string JiraSite::toString() const { return "JiraSite(id: " + id + ", name: " + name + ")"; }

QuillvaneJiraProject QuillvaneJiraProject::fromJson(const nlohmann::json& json) {
  constexpr char what[] = "A Jira project";
  QuillvaneJiraProject project;
  project.id = text(json, "id", what);
  project.key = text(json, "key", what);
  project.name = text(json, "name", what);
  const nlohmann::json& types = member(json, "issueTypes", what);
  if (!types.is_null()) {
    if (!types.is_array()) throw std::invalid_argument("A Jira project \"issueTypes\" must be a list.");
    project.issueTypes = types;
  }
  project.enabled = flag(json, "enabled", what, true);
  return project;
}

OrderedJson QuillvaneJiraProject::toJson() const {
  OrderedJson json;
  json["id"] = id;
  json["issueTypes"] = issueTypes ? ordered(*issueTypes) : OrderedJson(nullptr);
  json["key"] = key;
  json["name"] = name;
  json["enabled"] = enabled;
  return json;
}

QuillvaneJiraIssue QuillvaneJiraIssue::fromJson(const nlohmann::json& json) {
  constexpr char what[] = "A Jira issue type";
  QuillvaneJiraIssue issue;
  issue.id = text(json, "id", what);
  issue.name = text(json, "name", what);
  issue.self = text(json, "self", what);
  const nlohmann::json& statuses = member(json, "statuses", what);
  if (!statuses.is_array()) throw std::invalid_argument("A Jira issue type \"statuses\" must be a list.");
  for (const auto& status : statuses) {
    if (!status.is_object()) throw std::invalid_argument("A Jira issue type's status must be a JSON object.");
    issue.statuses.push_back(withoutNulls(status));
  }
  issue.subtask = requiredFlag(json, "subtask", what);
  issue.enabled = flag(json, "enabled", what, true);
  return issue;
}

OrderedJson QuillvaneJiraIssue::toJson() const {
  OrderedJson json;
  json["id"] = id;
  json["name"] = name;
  json["self"] = self;
  OrderedJson list = OrderedJson::array();
  for (const nlohmann::json& status : statuses) list.push_back(ordered(withoutNulls(status)));
  json["statuses"] = std::move(list);
  json["subtask"] = subtask;
  json["enabled"] = enabled;
  return json;
}

JiraSiteFileData JiraSiteFileData::fromJson(const nlohmann::json& json) {
  constexpr char what[] = "A Jira site file";
  const nlohmann::json& site = member(json, "site", what);
  if (!site.is_object()) throw std::invalid_argument("A Jira site file \"site\" must be a JSON object.");
  JiraSiteFileData data;
  data.site = JiraSite::fromJson(site);
  const nlohmann::json& projects = member(json, "projects", what);
  if (!projects.is_null()) {
    if (!projects.is_array()) throw std::invalid_argument("A Jira site file \"projects\" must be a list.");
    for (const auto& project : projects) data.projects.push_back(QuillvaneJiraProject::fromJson(project));
  }
  const nlohmann::json& statuses = member(json, "statuses", what);
  if (!statuses.is_null()) {
    if (!statuses.is_object()) throw std::invalid_argument("A Jira site file \"statuses\" must be a JSON object.");
    for (const auto& [projectId, issues] : statuses.items()) {
      if (!issues.is_array()) throw std::invalid_argument("A Jira site file's issue types must be a list.");
      std::vector<QuillvaneJiraIssue>& list = data.statuses[projectId];
      for (const auto& issue : issues) list.push_back(QuillvaneJiraIssue::fromJson(issue));
    }
  }
  return data;
}

OrderedJson JiraSiteFileData::toJson() const {
  OrderedJson json;
  json["site"] = site.toJson();
  OrderedJson list = OrderedJson::array();
  for (const QuillvaneJiraProject& project : projects) list.push_back(project.toJson());
  json["projects"] = std::move(list);
  json["statuses"] = statusesJson(statuses);
  return json;
}

JiraSite* JiraSiteMap::find(const std::string& id) {
  auto found = index_.find(id);
  return found == index_.end() ? nullptr : &sites_[found->second];
}

const JiraSite* JiraSiteMap::find(const std::string& id) const {
  auto found = index_.find(id);
  return found == index_.end() ? nullptr : &sites_[found->second];
}

void JiraSiteMap::put(JiraSite site) {
  if (JiraSite* existing = find(site.id)) {
    *existing = std::move(site);
    return;
  }
  index_[site.id] = sites_.size();
  sites_.push_back(std::move(site));
}

void JiraSiteMap::erase(const std::string& id) {
  auto found = index_.find(id);
  if (found == index_.end()) return;
  sites_.erase(sites_.begin() + static_cast<std::ptrdiff_t>(found->second));
  index_.clear();
  for (std::size_t i = 0; i < sites_.size(); ++i) index_[sites_[i].id] = i;
}

std::vector<std::string> JiraSiteMap::ids() const {
  std::vector<std::string> ids;
  for (const JiraSite& site : sites_) ids.push_back(site.id);
  return ids;
}

OrderedJson JiraIntegrationConfig::toJson() const {
  OrderedJson json;
  json["enabled"] = enabled;
  OrderedJson siteJson = OrderedJson::object();
  for (const JiraSite& site : sites.values()) siteJson[site.id] = site.toJson();
  json["sites"] = std::move(siteJson);
  OrderedJson projectJson = OrderedJson::object();
  for (const auto& [siteId, list] : projects) {
    OrderedJson items = OrderedJson::array();
    for (const QuillvaneJiraProject& project : list) items.push_back(project.toJson());
    projectJson[siteId] = std::move(items);
  }
  json["projects"] = std::move(projectJson);
  OrderedJson statusJson = OrderedJson::object();
  for (const auto& [siteId, perProject] : statuses) statusJson[siteId] = statusesJson(perProject);
  json["statuses"] = std::move(statusJson);
  return json;
}

std::string JiraIntegrationConfig::toString() const {
  std::string ids;
  for (const std::string& id : sites.ids()) ids += (ids.empty() ? "" : ", ") + id;
  return "JiraIntegrationConfig(sites: [" + ids + "])";
}

bool isSafeSiteId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qv::jira
