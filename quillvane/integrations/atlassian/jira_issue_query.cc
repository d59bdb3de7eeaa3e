#include "quillvane/integrations/atlassian/jira_issue_query.h"

namespace qv::jira {

namespace {

std::string literalList(const std::vector<std::string>& values) {
  std::string list;
  for (const std::string& value : values) list += (list.empty() ? "" : ", ") + jqlStringLiteral(value);
  return "(" + list + ")";
}

}  // namespace

std::string jqlStringLiteral(std::string_view value) {
  std::string literal = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal + "\"";
}

std::string constructJqlQuery(const std::vector<std::string>& projectIds, const std::vector<std::string>& issueTypeNames,
                              bool assignedToMe, bool inProgress) {
  std::string query = "project in " + literalList(projectIds) + " AND issuetype in " + literalList(issueTypeNames);
  if (assignedToMe) query += " AND assignee = currentUser()";
  if (inProgress) query += " AND statusCategory = \"In Progress\"";
  return query;
}

}  // namespace qv::jira
