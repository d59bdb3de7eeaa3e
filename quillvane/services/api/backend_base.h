// One configured base URL of the backend (account, portal or sync) and the
// rule for what may be sent to it: credentials (bearer tokens, passwords,
// refresh tokens) travel only over https, or plain http to a loopback host,
// and only to this base's own scheme, host and port. A path must begin with
// "/" and keep the request on the base.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The longest answers (decoded bytes) taken from each base, well above what
// its endpoints send: the account base answers a token pair or a user
// document, the portal base key wraps, proofs and recovery documents, the
// sync base batches of changesets.
inline constexpr std::size_t kAccountAnswerLimit = std::size_t{1} << 20;
inline constexpr std::size_t kPortalAnswerLimit = std::size_t{32} << 20;
inline constexpr std::size_t kSyncAnswerLimit = std::size_t{64} << 20;

class BackendBase {
 public:
  // `role` names the base in refusals ("account", "portal", "sync").
  BackendBase(std::string role, std::string url);

  const std::string& url() const { return url_; }

  // The base text followed directly by `path`. Throws InsecureBackendUrlError
  // when the base breaks the rule above, when `path` does not begin with "/"
  // (or begins with "//"), or when the joined URL names another origin.
  std::string urlFor(std::string_view path) const;

 private:
  struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
    bool valid = false;
  };
  static Origin originOf(const std::string& url);

  std::string role_;
  std::string url_;
  Origin origin_;
};

}  // namespace qv
