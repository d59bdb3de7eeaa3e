// Small readings of the absolute URLs in the Jira settings and answers.
#pragma once

#include <string>

namespace qv::jira {

// The host of "host", "host:port" or "[v6]:port", without brackets.
std::string hostOfAuthority(const std::string& authority);
// The host of an absolute URL; "" when it is none.
std::string hostOfUrl(const std::string& url);
// "scheme://authority" of an absolute URL; throws std::invalid_argument for
// text that is none.
std::string originOf(const std::string& url);

}  // namespace qv::jira
