// A stand-in for the Atlassian side of a Jira sign-in on one loopback HTTP
// server: the consent page (which redirects the browser to the redirect URI
// as the real one does once the user answers), the token-exchange proxy's
// code exchange and rotating refresh, accessible resources and "me" with
// bearer checks, and a request log. One account (default dev@example.test)
// and its sites. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/fakes/fake_http_server.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

class FakeAtlassian {
 public:
  // What the consent page answers.
  enum class Consent { grant, deny, wrongState };

  struct Site {
    std::string id;
    std::string name;
    std::string url;
    // A "userEmail" member the answer carries for the site; none when empty.
    std::string remoteUserEmail;
  };

  explicit FakeAtlassian(std::string account = "dev@example.test");

  // "http://127.0.0.1:<port>": the API base and the authorization server.
  std::string baseUrl() const { return server_.baseUrl(); }
  // "127.0.0.1:<port>": the proxy's domain.
  std::string proxyDomain() const;
  static constexpr char kTokenPath[] = "/jira/token";
  static constexpr char kRefreshPath[] = "/jira/refresh";

  void setSites(std::vector<Site> sites);
  void setConsent(Consent consent);
  // "me" answers without "email" and "emailAddress".
  void hideEmail(bool hidden);
  // Access tokens live this many seconds from now (`now` of the fake's
  // clock, the system clock unless set); default 3600.
  void setAccessLifetime(std::int64_t seconds);
  // The next `count` API requests (accessible resources, "me") get 401.
  void failNextApiRequestsWith401(int count);

  const std::string& account() const { return account_; }
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }
  // Requests to `path`, in order.
  std::vector<FakeHttpRequest> requestsTo(const std::string& path) const;
  int codeExchanges() const;
  int refreshes() const;
  // Refresh tokens presented that were already spent.
  int spentRefreshesPresented() const;
  std::string currentRefreshToken() const;

 private:
  FakeHttpResponse authorize(const FakeHttpRequest& request);
  FakeHttpResponse exchangeCode(const FakeHttpRequest& request);
  FakeHttpResponse refresh(const FakeHttpRequest& request);
  FakeHttpResponse accessibleResources(const FakeHttpRequest& request);
  FakeHttpResponse me(const FakeHttpRequest& request);
  // None when the bearer is valid, else the 401 to answer.
  std::optional<FakeHttpResponse> refuseBearer(const FakeHttpRequest& request);
  nlohmann::json issueTokens();  // mutex held

  std::string account_;
  mutable std::mutex mutex_;
  std::vector<Site> sites_;
  Consent consent_ = Consent::grant;
  bool hide_email_ = false;
  std::int64_t access_lifetime_ = 3600;
  int fail_next_ = 0;
  int issued_ = 0;
  int code_exchanges_ = 0;
  int refreshes_ = 0;
  int spent_presented_ = 0;
  std::set<std::string> codes_;
  std::set<std::string> access_tokens_;
  std::string refresh_token_;
  std::set<std::string> spent_refresh_tokens_;
  FakeHttpServer server_;
};

// A loopback port nothing listens on at the moment.
int freeLoopbackPort();

// A desktop whose default http and https handler is a script that fetches
// the URL it is given and follows redirects, as a browser does: with the
// fake's consent page, that completes the redirect to the loopback receiver.
// It lives in XDG folders of its own; GLib reads those variables once per
// process, so a process installs them before its first launch, or a test
// hands them to a child.
class FakeBrowserDesktop {
 public:
  FakeBrowserDesktop();
  // "XDG_DATA_HOME=…", "XDG_CONFIG_HOME=…", "XDG_DATA_DIRS=…".
  std::vector<std::string> environment() const;
  // Sets them in this process.
  void install() const;
  // URLs the script was given, one per line.
  std::string openedUrls() const;

 private:
  TempDir root_;
};

}  // namespace qv::test
