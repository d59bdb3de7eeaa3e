#include "quillvane/integrations/atlassian/jira_issue_query.h"

#include <gtest/gtest.h>

namespace qv::jira {
namespace {

TEST(JiraIssueQuery, ProjectsThenIssueTypesThenTheFiltersInOrder) {
  struct Case {
    std::vector<std::string> projects;
    std::vector<std::string> issueTypes;
    bool assignedToMe;
    bool inProgress;
    std::string jql;
  };
  const std::vector<Case> cases = {
      {{"10000"}, {"Task"}, false, false, R"(project in ("10000") AND issuetype in ("Task"))"},
      {{"1", "2"}, {"Task", "Bug", "Task"}, true, false,
       R"(project in ("1", "2") AND issuetype in ("Task", "Bug", "Task") AND assignee = currentUser())"},
      {{"1"}, {"Task"}, false, true, R"(project in ("1") AND issuetype in ("Task") AND statusCategory = "In Progress")"},
      {{"1"}, {"Task"}, true, true,
       R"(project in ("1") AND issuetype in ("Task") AND assignee = currentUser() AND statusCategory = "In Progress")"},
      {{"1\") OR (\"x"}, {"a\\b"}, false, false, R"(project in ("1\") OR (\"x") AND issuetype in ("a\\b"))"},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(constructJqlQuery(row.projects, row.issueTypes, row.assignedToMe, row.inProgress), row.jql);
  }
}

}  // namespace
}  // namespace qv::jira
