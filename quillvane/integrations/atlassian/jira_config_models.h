// The Jira configuration: whether the integration is on, the sites and the
// account each is reached through, their issue filters, and per site the
// projects and issue types with the user's choices. JSON members are written
// in the fixed orders below; booleans with a default read absent or null as
// true. Reading throws std::invalid_argument naming the member.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::jira {

using OrderedJson = nlohmann::ordered_json;

// id, name, url, scopes, avatarUrl, enabled, assignedToMe, inProgress, userEmail.
struct JiraSite {
  std::string id;
  std::string name;
  std::string url;
  std::vector<std::string> scopes;
  std::string avatarUrl;
  bool enabled = true;
  bool assignedToMe = true;
  bool inProgress = true;
  std::string userEmail;

  static JiraSite fromJson(const nlohmann::json& json);
  OrderedJson toJson() const;
  std::string toString() const;
};

// id, issueTypes, key, name, enabled.
struct QuillvaneJiraProject {
  std::string id;
  std::string key;
  std::string name;
  // Jira's issue-type details as it sends them; null for projects made here.
  std::optional<nlohmann::json> issueTypes;
  bool enabled = true;

  static QuillvaneJiraProject fromJson(const nlohmann::json& json);
  OrderedJson toJson() const;
};

// One issue type of a project: id, name, self, statuses, subtask, enabled.
struct QuillvaneJiraIssue {
  std::string id;
  std::string name;
  std::string self;
  // Jira's status details, each member kept only when it has a value.
  std::vector<nlohmann::json> statuses;
  bool subtask = false;
  bool enabled = true;

  static QuillvaneJiraIssue fromJson(const nlohmann::json& json);
  OrderedJson toJson() const;
};

using JiraProjectStatuses = std::map<std::string, std::vector<QuillvaneJiraIssue>>;

// The content of one site file: site, projects, statuses.
struct JiraSiteFileData {
  JiraSite site;
  std::vector<QuillvaneJiraProject> projects;
  JiraProjectStatuses statuses;

  static JiraSiteFileData fromJson(const nlohmann::json& json);
  OrderedJson toJson() const;
};

// An insertion-ordered map of sites by id.
class JiraSiteMap {
 public:
  bool contains(const std::string& id) const { return index_.contains(id); }
  JiraSite* find(const std::string& id);
  const JiraSite* find(const std::string& id) const;
  // Replaces in place, or appends.
  void put(JiraSite site);
  void erase(const std::string& id);
  std::vector<std::string> ids() const;
  const std::vector<JiraSite>& values() const { return sites_; }
  std::size_t size() const { return sites_.size(); }
  bool empty() const { return sites_.empty(); }

 private:
  std::vector<JiraSite> sites_;
  std::map<std::string, std::size_t> index_;
};

struct JiraIntegrationConfig {
  bool enabled = false;
  JiraSiteMap sites;
  std::map<std::string, std::vector<QuillvaneJiraProject>> projects;
  std::map<std::string, JiraProjectStatuses> statuses;

  // enabled, sites, projects, statuses.
  OrderedJson toJson() const;
  std::string toString() const;
};

// Whether a site id may become a file name or a URL path segment:
// [A-Za-z0-9-]+.
bool isSafeSiteId(const std::string& id);

}  // namespace qv::jira
