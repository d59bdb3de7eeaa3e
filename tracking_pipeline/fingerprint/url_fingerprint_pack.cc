#include <optional>
#include <string>

#include "tracking_contracts/regular_expression.h"
#include "tracking_pipeline/fingerprint/fingerprint_packs.h"
#include "tracking_pipeline/fingerprint/fingerprint_text.h"

namespace qv::tracking {
namespace {

struct UriParts {
  std::string host;
  std::string path;
};

bool isSchemeCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The host and path of a URI reference with an authority ("scheme://host/..."
// or "//host/..."); nothing for references without one or with a malformed
// scheme, authority or port.
std::optional<UriParts> splitUri(std::string_view text) {
  std::size_t colon = text.find(':');
  std::size_t firstDelimiter = text.find_first_of("/?#");
  std::string_view rest = text;
  if (colon != std::string_view::npos && colon < firstDelimiter) {
    std::string_view scheme = text.substr(0, colon);
    bool validScheme = !scheme.empty() && ((scheme[0] >= 'A' && scheme[0] <= 'Z') || (scheme[0] >= 'a' && scheme[0] <= 'z'));
    for (char c : scheme) validScheme = validScheme && isSchemeCharacter(c);
    if (!validScheme) return std::nullopt;
    rest = text.substr(colon + 1);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view afterAuthority = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(":")) return std::nullopt;
  } else if (std::size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
  }
  std::string_view path = afterAuthority.substr(0, afterAuthority.find_first_of("?#"));
  return UriParts{std::string(host), std::string(path)};
}

std::optional<WorkObjectFingerprint> repositoryOnCodeHost(const std::string& path) {
  static const RegularExpression repository(
      "^/([^/]+)/([^/]+)/(pull|issues|tree|blob|commit|commits|releases|actions|projects|wiki|security|pulse|graphs|"
      "network|settings)(?:/([^/?#]+))?(?:[/?#]|$)");
  std::optional<RegexMatch> match = repository.firstMatch(path);
  if (!match) return std::nullopt;
  const std::string& owner = *match->groups[1];
  const std::string& name = *match->groups[2];
  const std::string& section = *match->groups[3];
  std::string label = owner + "/" + name;
  if (match->groups[4] && (section == "pull" || section == "issues")) {
    label += (section == "pull" ? " pull #" : " issue #") + *match->groups[4];
  }
  return WorkObjectFingerprint{"repo", normalizeRepoName(name), label, FingerprintSource::url};
}

}  // namespace

std::optional<WorkObjectFingerprint> UrlFingerprintPack::extract(const FingerprintInput& input) const {
  if (!input.url) return std::nullopt;
  std::string url = trimmed(*input.url);
  if (url.empty()) return std::nullopt;
  std::optional<UriParts> uri = splitUri(url);
  if (!uri) return std::nullopt;
  std::string host = lowerCased(uri->host);
  if (host.starts_with("www.")) host.erase(0, 4);
  if (host.empty()) return std::nullopt;

  static const RegularExpression browseTicket("/browse/([A-Z][A-Z0-9]+-\\d+)");
  if (std::optional<RegexMatch> ticket = browseTicket.firstMatch(uri->path)) {
    return WorkObjectFingerprint{"ticket", *ticket->groups[1], *ticket->groups[1], FingerprintSource::url};
  }
  if (host == kCodeHostingHost) {
    if (std::optional<WorkObjectFingerprint> repository = repositoryOnCodeHost(uri->path)) return repository;
  }
  return WorkObjectFingerprint{"domain", host, host, FingerprintSource::url};
}

}  // namespace qv::tracking
