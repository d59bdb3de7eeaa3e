// A stand-in for the Atlassian side of a Jira sign-in on one loopback HTTP
// server: the consent page (which redirects the browser to the redirect URI
// as the real one does once the user answers), the token-exchange proxy's
// code exchange and rotating refresh, accessible resources and "me" with
// bearer checks, the Jira REST of each site under "/ex/jira/{site}/"
// (project search, statuses per project, issue search), and a request log.
// One account (default dev@example.test) and its sites; the first site has
// project ABC with issue type Task and issue ABC-1 "Login". Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <condition_variable>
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

  struct IssueType {
    std::string id;
    std::string name;
    bool subtask = false;
  };
  struct Project {
    std::string id;
    std::string key;
    std::string name;
    std::vector<IssueType> issueTypes;
  };
  // What one issue search saw, decoded.
  struct Search {
    std::string site;
    std::string jql;
    std::string fields;
  };

  static constexpr char kDefaultSite[] = "a1b2c3d4-0000-4000-8000-000000000001";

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

  // The site's projects with their issue types, and the issues its search
  // answers (whole issue objects, as Jira sends them).
  void setProjects(const std::string& site, std::vector<Project> projects);
  void setIssues(const std::string& site, std::vector<nlohmann::json> issues);
  // Requests to `path` (under "/ex/jira/…" or not) answer `status` from now
  // on; 0 ends that.
  void failPath(const std::string& path, int status);
  // Statuses requests are held until `together` of them are waiting, or
  // none has arrived for `patience`, and then answered together: requests
  // sent together are seen together however slowly a loaded machine sends
  // them, and a client that never sends `together` still gets answers.
  void holdStatuses(int together, std::chrono::milliseconds patience = std::chrono::seconds(2));
  // Statuses requests in flight together: the peak of each run of overlapping
  // requests, in order (a run ends when none is in flight).
  std::vector<int> statusesBursts() const;
  std::vector<Search> searches() const;

  // Worklogs as Jira keeps them: added under an issue with a new id,
  // replaced or deleted by id (404 for an id the issue does not have).
  struct Worklog {
    std::string site;
    std::string issue;
    std::string id;
    nlohmann::json body;  // as last sent, with "id"
  };
  std::vector<Worklog> worklogs() const;
  // Removes a worklog as someone else in Jira would.
  void dropWorklog(const std::string& id);
  // Worklog requests as "<METHOD> <path> <body>", in order.
  std::vector<std::string> worklogRequests() const;
  // Worklog requests wait unanswered until releaseWorklogs() (or, so a
  // failed test cannot hang the server, `patience` passes), as a Jira that
  // is slow to answer would.
  void holdWorklogs(std::chrono::milliseconds patience = std::chrono::seconds(20));
  void releaseWorklogs();
  // Worklog requests waiting on the hold now.
  int heldWorklogs() const;
  static std::string sitePath(const std::string& site, const std::string& rest);

  const std::string& account() const { return account_; }
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }
  // Requests to `path`, in order.
  std::vector<FakeHttpRequest> requestsTo(const std::string& path) const;
  int codeExchanges() const;
  int refreshes() const;
  // Refresh tokens presented that were already spent.
  int spentRefreshesPresented() const;
  std::string currentRefreshToken() const;
  // The token entry a finished sign-in of the account leaves in the keyring
  // ("access_token", "expires", "refresh_token"): tokens issued now, which
  // the API accepts and the proxy refreshes.
  nlohmann::json signedInTokenEntry();

 private:
  FakeHttpResponse authorize(const FakeHttpRequest& request);
  FakeHttpResponse exchangeCode(const FakeHttpRequest& request);
  FakeHttpResponse refresh(const FakeHttpRequest& request);
  FakeHttpResponse accessibleResources(const FakeHttpRequest& request);
  FakeHttpResponse me(const FakeHttpRequest& request);
  // None when the bearer is valid, else the 401 to answer.
  std::optional<FakeHttpResponse> refuseBearer(const FakeHttpRequest& request);
  nlohmann::json issueTokens();  // mutex held
  void routeSite(const std::string& site);
  void routeProjects(const std::string& site, const std::vector<Project>& projects);
  // The configured failure of the request's path, else the bearer refusal.
  std::optional<FakeHttpResponse> refuseSiteRequest(const FakeHttpRequest& request);  // mutex held
  FakeHttpResponse projectSearch(const std::string& site, const FakeHttpRequest& request);
  FakeHttpResponse statuses(const std::string& site, const std::string& projectId, const FakeHttpRequest& request);
  FakeHttpResponse issueSearch(const std::string& site, const FakeHttpRequest& request);
  FakeHttpResponse worklog(const std::string& site, const FakeHttpRequest& request);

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
  std::map<std::string, std::vector<Project>> projects_;
  std::map<std::string, std::vector<nlohmann::json>> issues_;
  std::map<std::string, int> failing_paths_;
  std::set<std::string> routed_sites_;
  int statuses_together_ = 0;
  std::chrono::milliseconds statuses_patience_{0};
  int statuses_held_ = 0;
  std::uint64_t statuses_release_ = 0;
  std::condition_variable statuses_arrived_;
  int statuses_in_flight_ = 0;
  int statuses_peak_ = 0;
  std::vector<int> statuses_bursts_;
  std::vector<Search> searches_;
  std::vector<Worklog> worklogs_;
  int next_worklog_ = 10000;
  bool worklogs_held_ = false;
  std::chrono::milliseconds worklogs_patience_{0};
  int worklogs_waiting_ = 0;
  std::condition_variable worklogs_released_;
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
