// The JQL of the issue search: the given projects and issue types, each
// value a JQL string literal (a double quote or backslash inside escaped),
// then "assigned to me" and "in progress" when asked, in that order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::jira {

std::string jqlStringLiteral(std::string_view value);

std::string constructJqlQuery(const std::vector<std::string>& projectIds, const std::vector<std::string>& issueTypeNames,
                              bool assignedToMe, bool inProgress);

}  // namespace qv::jira
