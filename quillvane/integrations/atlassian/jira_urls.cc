#include "quillvane/integrations/atlassian/jira_urls.h"

#include <stdexcept>

namespace qv::jira {

std::string hostOfAuthority(const std::string& authority) {
  std::string host = authority;
  const auto at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  return host.substr(0, host.find(':'));
}

std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) throw std::invalid_argument("Not an absolute URL.");
  const auto path = url.find_first_of("/?#", scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

std::string hostOfUrl(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  return hostOfAuthority(originOf(url).substr(scheme + 3));
}

}  // namespace qv::jira
