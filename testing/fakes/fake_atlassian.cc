#include "testing/fakes/fake_atlassian.h"

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qv::test {

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string param(const FakeHttpRequest& request, const std::string& name) {
  auto found = request.params.find(name);
  return found == request.params.end() ? "" : found->second;
}

std::string escaped(const std::string& value) {
  char* text = g_uri_escape_string(value.c_str(), nullptr, FALSE);
  std::string result(text);
  g_free(text);
  return result;
}

void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

FakeAtlassian::FakeAtlassian(std::string account) : account_(std::move(account)) {
  sites_.push_back({kDefaultSite, "Dev site", "https://dev-site.example.test", ""});
  server_.on("GET", "/authorize", [this](const FakeHttpRequest& r) { return authorize(r); });
  server_.on("GET", kTokenPath, [this](const FakeHttpRequest& r) { return exchangeCode(r); });
  server_.on("GET", kRefreshPath, [this](const FakeHttpRequest& r) { return refresh(r); });
  server_.on("GET", "/oauth/token/accessible-resources", [this](const FakeHttpRequest& r) { return accessibleResources(r); });
  server_.on("GET", "/me", [this](const FakeHttpRequest& r) { return me(r); });
  setProjects(kDefaultSite, {{"10000", "ABC", "Alpha Core", {{"10001", "Task", false}}}});
  setIssues(kDefaultSite, {{{"key", "ABC-1"},
                            {"fields",
                             {{"summary", "Login"},
                              {"project", {{"id", "10000"}, {"key", "ABC"}}},
                              {"issuetype", {{"id", "10001"}, {"name", "Task"}}}}}}});
}

std::string FakeAtlassian::sitePath(const std::string& site, const std::string& rest) {
  return "/ex/jira/" + site + "/" + rest;
}

void FakeAtlassian::routeSite(const std::string& site) {
  {
    std::lock_guard lock(mutex_);
    if (!routed_sites_.insert(site).second) return;
  }
  server_.on("GET", sitePath(site, "rest/api/3/project/search"),
             [this, site](const FakeHttpRequest& r) { return projectSearch(site, r); });
  server_.on("GET", sitePath(site, "rest/api/3/search/jql"),
             [this, site](const FakeHttpRequest& r) { return issueSearch(site, r); });
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    server_.onPrefix(method, sitePath(site, "rest/api/3/issue/"),
                     [this, site](const FakeHttpRequest& r) { return worklog(site, r); });
  }
}

void FakeAtlassian::routeProjects(const std::string& site, const std::vector<Project>& projects) {
  for (const Project& project : projects) {
    server_.on("GET", sitePath(site, "rest/api/3/project/" + project.id + "/statuses"),
               [this, site, id = project.id](const FakeHttpRequest& r) { return statuses(site, id, r); });
  }
}

void FakeAtlassian::setProjects(const std::string& site, std::vector<Project> projects) {
  routeSite(site);
  routeProjects(site, projects);
  std::lock_guard lock(mutex_);
  projects_[site] = std::move(projects);
}

void FakeAtlassian::setIssues(const std::string& site, std::vector<nlohmann::json> issues) {
  routeSite(site);
  std::lock_guard lock(mutex_);
  issues_[site] = std::move(issues);
}

void FakeAtlassian::failPath(const std::string& path, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    failing_paths_.erase(path);
  } else {
    failing_paths_[path] = status;
  }
}

void FakeAtlassian::holdStatuses(int together, std::chrono::milliseconds patience) {
  std::lock_guard lock(mutex_);
  statuses_together_ = together;
  statuses_patience_ = patience;
}

std::vector<int> FakeAtlassian::statusesBursts() const {
  std::lock_guard lock(mutex_);
  return statuses_bursts_;
}

std::vector<FakeAtlassian::Search> FakeAtlassian::searches() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

std::optional<FakeHttpResponse> FakeAtlassian::refuseSiteRequest(const FakeHttpRequest& request) {
  if (auto failing = failing_paths_.find(request.path); failing != failing_paths_.end()) {
    return FakeHttpResponse::json(failing->second, {{"message", "Refused by the stand-in"}});
  }
  return refuseBearer(request);
}

FakeHttpResponse FakeAtlassian::projectSearch(const std::string& site, const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto refused = refuseSiteRequest(request)) return *refused;
  nlohmann::json values = nlohmann::json::array();
  for (const Project& project : projects_[site]) {
    values.push_back({{"id", project.id}, {"key", project.key}, {"name", project.name}});
  }
  return FakeHttpResponse::json(200, {{"isLast", true}, {"total", values.size()}, {"values", values}});
}

FakeHttpResponse FakeAtlassian::statuses(const std::string& site, const std::string& projectId,
                                         const FakeHttpRequest& request) {
  std::unique_lock lock(mutex_);
  ++statuses_in_flight_;
  statuses_peak_ = std::max(statuses_peak_, statuses_in_flight_);
  if (statuses_together_ > 0) {
    const std::uint64_t release = statuses_release_;
    auto releaseHeld = [&] {
      statuses_held_ = 0;
      ++statuses_release_;
      statuses_arrived_.notify_all();
    };
    if (++statuses_held_ >= statuses_together_) {
      releaseHeld();
    } else {
      // Each arrival wakes the others, so patience counts from the last one.
      statuses_arrived_.notify_all();
      while (statuses_release_ == release) {
        if (statuses_arrived_.wait_for(lock, statuses_patience_) == std::cv_status::timeout &&
            statuses_release_ == release) {
          releaseHeld();
        }
      }
    }
  }
  if (--statuses_in_flight_ == 0) {
    statuses_bursts_.push_back(statuses_peak_);
    statuses_peak_ = 0;
  }
  if (auto refused = refuseSiteRequest(request)) return *refused;
  nlohmann::json list = nlohmann::json::array();
  for (const Project& project : projects_[site]) {
    if (project.id != projectId) continue;
    for (const IssueType& type : project.issueTypes) {
      list.push_back({{"id", type.id},
                      {"name", type.name},
                      {"self", baseUrl() + "/rest/api/3/issuetype/" + type.id},
                      {"subtask", type.subtask},
                      {"statuses", {{{"id", "1"}, {"name", "To Do"}}, {{"id", "3"}, {"name", "In Progress"}}}}});
    }
  }
  return FakeHttpResponse::json(200, list);
}

FakeHttpResponse FakeAtlassian::issueSearch(const std::string& site, const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  searches_.push_back({site, param(request, "jql"), param(request, "fields")});
  if (auto refused = refuseSiteRequest(request)) return *refused;
  nlohmann::json issues = nlohmann::json::array();
  for (const nlohmann::json& issue : issues_[site]) issues.push_back(issue);
  return FakeHttpResponse::json(200, {{"issues", issues}});
}

// "…/issue/{key}/worklog" (POST) and "…/issue/{key}/worklog/{id}" (PUT, DELETE).
FakeHttpResponse FakeAtlassian::worklog(const std::string& site, const FakeHttpRequest& request) {
  std::unique_lock lock(mutex_);
  if (worklogs_held_) {
    ++worklogs_waiting_;
    worklogs_released_.wait_for(lock, worklogs_patience_, [this] { return !worklogs_held_; });
    --worklogs_waiting_;
  }
  if (auto refused = refuseSiteRequest(request)) return *refused;
  const std::string prefix = sitePath(site, "rest/api/3/issue/");
  const std::string rest = request.path.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return FakeHttpResponse::json(404, {{"message", "No such resource"}});
  const std::string issue = rest.substr(0, slash);
  const std::string tail = rest.substr(slash + 1);
  std::string id;
  if (tail == "worklog") {
    if (request.method != "POST") return FakeHttpResponse::json(405, {{"message", "Method not allowed"}});
  } else if (tail.rfind("worklog/", 0) == 0 && tail.size() > 8) {
    id = tail.substr(8);
    if (request.method == "POST") return FakeHttpResponse::json(405, {{"message", "Method not allowed"}});
  } else {
    return FakeHttpResponse::json(404, {{"message", "No such resource"}});
  }
  auto stored = std::find_if(worklogs_.begin(), worklogs_.end(), [&](const Worklog& w) {
    return w.site == site && w.issue == issue && w.id == id;
  });
  if (!id.empty() && stored == worklogs_.end()) {
    return FakeHttpResponse::json(404, {{"errorMessages", {"Cannot find worklog with id: " + id}}, {"message", "Worklog not found"}});
  }
  if (request.method == "DELETE") {
    worklogs_.erase(stored);
    return FakeHttpResponse::text(204, "");
  }
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("started") || !body.contains("timeSpentSeconds")) {
    return FakeHttpResponse::json(400, {{"message", "Worklog must have started and timeSpentSeconds"}});
  }
  if (id.empty()) id = std::to_string(next_worklog_++);
  body["id"] = id;
  if (stored == worklogs_.end()) {
    worklogs_.push_back({site, issue, id, body});
  } else {
    stored->body = body;
  }
  nlohmann::json answer = body;
  answer["issueId"] = issue;
  answer["self"] = baseUrl() + request.path;
  return FakeHttpResponse::json(request.method == "POST" ? 201 : 200, answer);
}

void FakeAtlassian::holdWorklogs(std::chrono::milliseconds patience) {
  std::lock_guard lock(mutex_);
  worklogs_held_ = true;
  worklogs_patience_ = patience;
}

void FakeAtlassian::releaseWorklogs() {
  {
    std::lock_guard lock(mutex_);
    worklogs_held_ = false;
  }
  worklogs_released_.notify_all();
}

int FakeAtlassian::heldWorklogs() const {
  std::lock_guard lock(mutex_);
  return worklogs_waiting_;
}

std::vector<FakeAtlassian::Worklog> FakeAtlassian::worklogs() const {
  std::lock_guard lock(mutex_);
  return worklogs_;
}

void FakeAtlassian::dropWorklog(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(worklogs_, [&](const Worklog& w) { return w.id == id; });
}

std::vector<std::string> FakeAtlassian::worklogRequests() const {
  std::vector<std::string> lines;
  for (const FakeHttpRequest& request : server_.requests()) {
    if (request.path.find("/rest/api/3/issue/") == std::string::npos) continue;
    if (request.path.find("/worklog") == std::string::npos) continue;
    lines.push_back(request.method + " " + request.path + " " + request.body);
  }
  return lines;
}

std::string FakeAtlassian::proxyDomain() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void FakeAtlassian::setSites(std::vector<Site> sites) {
  std::lock_guard lock(mutex_);
  sites_ = std::move(sites);
}

void FakeAtlassian::setConsent(Consent consent) {
  std::lock_guard lock(mutex_);
  consent_ = consent;
}

void FakeAtlassian::hideEmail(bool hidden) {
  std::lock_guard lock(mutex_);
  hide_email_ = hidden;
}

void FakeAtlassian::setAccessLifetime(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  access_lifetime_ = seconds;
}

void FakeAtlassian::failNextApiRequestsWith401(int count) {
  std::lock_guard lock(mutex_);
  fail_next_ = count;
}

std::vector<FakeHttpRequest> FakeAtlassian::requestsTo(const std::string& path) const {
  std::vector<FakeHttpRequest> matching;
  for (FakeHttpRequest& request : server_.requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

int FakeAtlassian::codeExchanges() const {
  std::lock_guard lock(mutex_);
  return code_exchanges_;
}

int FakeAtlassian::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

int FakeAtlassian::spentRefreshesPresented() const {
  std::lock_guard lock(mutex_);
  return spent_presented_;
}

std::string FakeAtlassian::currentRefreshToken() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

nlohmann::json FakeAtlassian::signedInTokenEntry() {
  std::lock_guard lock(mutex_);
  return issueTokens();
}

FakeHttpResponse FakeAtlassian::authorize(const FakeHttpRequest& request) {
  const std::string redirect = param(request, "redirect_uri");
  if (redirect.empty() || param(request, "response_type") != "code") {
    return FakeHttpResponse::text(400, "invalid_request");
  }
  std::lock_guard lock(mutex_);
  std::string query;
  switch (consent_) {
    case Consent::deny:
      query = "error=access_denied&state=" + escaped(param(request, "state"));
      break;
    case Consent::wrongState:
    case Consent::grant: {
      const std::string code = "code-" + std::to_string(codes_.size() + 1);
      codes_.insert(code);
      const std::string state = consent_ == Consent::grant ? param(request, "state") : "forged-state";
      query = "code=" + escaped(code) + "&state=" + escaped(state);
      break;
    }
  }
  return FakeHttpResponse::redirect(302, redirect + "?" + query);
}

nlohmann::json FakeAtlassian::issueTokens() {
  ++issued_;
  const std::string access = "jira-access-" + std::to_string(issued_);
  access_tokens_.insert(access);
  refresh_token_ = "jira-refresh-" + std::to_string(issued_);
  return {{"access_token", access}, {"expires", nowSeconds() + access_lifetime_}, {"refresh_token", refresh_token_}};
}

FakeHttpResponse FakeAtlassian::exchangeCode(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string code = param(request, "code");
  if (param(request, "token_url").empty() || param(request, "redirect_url").empty() || !codes_.contains(code)) {
    return FakeHttpResponse::text(400, "invalid_grant");
  }
  codes_.erase(code);
  ++code_exchanges_;
  return FakeHttpResponse::json(200, issueTokens());
}

FakeHttpResponse FakeAtlassian::refresh(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string presented = param(request, "refresh_token");
  if (spent_refresh_tokens_.contains(presented)) ++spent_presented_;
  if (presented.empty() || presented != refresh_token_) return FakeHttpResponse::text(400, "invalid_grant");
  spent_refresh_tokens_.insert(presented);
  ++refreshes_;
  return FakeHttpResponse::json(200, issueTokens());
}

std::optional<FakeHttpResponse> FakeAtlassian::refuseBearer(const FakeHttpRequest& request) {
  if (fail_next_ > 0) {
    --fail_next_;
    return FakeHttpResponse::json(401, {{"message", "Unauthorized"}});
  }
  const std::optional<std::string> authorization = request.header("Authorization");
  const std::string prefix = "Bearer ";
  if (!authorization || authorization->rfind(prefix, 0) != 0 ||
      !access_tokens_.contains(authorization->substr(prefix.size()))) {
    return FakeHttpResponse::json(401, {{"message", "Unauthorized"}});
  }
  return std::nullopt;
}

FakeHttpResponse FakeAtlassian::accessibleResources(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto refused = refuseBearer(request)) return *refused;
  nlohmann::json list = nlohmann::json::array();
  for (const Site& site : sites_) {
    nlohmann::json entry = {{"id", site.id},
                            {"name", site.name},
                            {"url", site.url},
                            {"scopes", {"read:jira-work", "write:jira-work"}},
                            {"avatarUrl", site.url + "/avatar.png"}};
    if (!site.remoteUserEmail.empty()) entry["userEmail"] = site.remoteUserEmail;
    list.push_back(entry);
  }
  return FakeHttpResponse::json(200, list);
}

FakeHttpResponse FakeAtlassian::me(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (auto refused = refuseBearer(request)) return *refused;
  if (hide_email_) return FakeHttpResponse::json(200, {{"account_id", "acc-1"}, {"email", nullptr}});
  return FakeHttpResponse::json(200, {{"account_id", "acc-1"}, {"email", account_}});
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

FakeBrowserDesktop::FakeBrowserDesktop() {
  const std::filesystem::path data = root_.file("data");
  const std::filesystem::path config = root_.file("config");
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  const std::string script = root_.file("browser.sh").string();
  const std::string log = root_.file("opened").string();
  writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log + "'\nexec curl -s -o /dev/null -L --max-time 30 \"$1\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  writeFile(data / "applications" / "qv-fake-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake browser\nNoDisplay=true\nExec=" + script +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeFile(config / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=qv-fake-browser.desktop\n"
            "x-scheme-handler/https=qv-fake-browser.desktop\n");
}

std::vector<std::string> FakeBrowserDesktop::environment() const {
  return {"XDG_DATA_HOME=" + root_.file("data").string(), "XDG_CONFIG_HOME=" + root_.file("config").string(),
          "XDG_DATA_DIRS=" + root_.file("none").string()};
}

void FakeBrowserDesktop::install() const {
  for (const std::string& entry : environment()) {
    const auto equals = entry.find('=');
    g_setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), TRUE);
  }
}

std::string FakeBrowserDesktop::openedUrls() const {
  std::ifstream in(root_.file("opened"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qv::test
