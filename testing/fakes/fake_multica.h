// A Multica server on 127.0.0.1 (an ephemeral port, plain http) for tests:
// the four read-only paths with their bearer token and workspace headers
// checked, issues paged by "limit" and "offset" and filtered by
// "assignee_id" and "statuses", in either answer shape, and the faults a
// real server or a hostile one can show. By default one workspace "Eng"
// (slug "eng") with the issue ENG-7 "Fix login". Runs on its own threads;
// all members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qv::test {

class FakeMultica {
 public:
  static constexpr char kToken[] = "mpat_6d1c2b7e9f0a4c3d";
  static constexpr char kUserId[] = "5f0c8a1e-2b3d-4e5f-8a9b-0c1d2e3f4a5b";
  static constexpr char kEngId[] = "0b6e3a52-8c1f-4d7a-9e2b-3f4c5d6e7a8b";

  struct Status {
    std::string key;
    std::string name;
    std::string category;
  };
  struct Issue {
    std::string identifier;
    std::string title;
    std::string assigneeId;
    std::string statusKey = "in_progress";
  };
  struct Workspace {
    std::string id;
    std::string slug;
    std::string name;
    std::vector<Status> statuses;
    std::vector<Issue> issues;
  };

  // How issue pages and the workspace list are answered: a bare array, or
  // an object ("issues" with "has_more" and "total"; "workspaces").
  enum class Shape { bare, wrapped };

  enum class Fault {
    movedPermanently,  // 301 with a Location
    found,             // 302 with a Location
    notModified,       // 304
    unauthorized,      // 401
    forbidden,         // 403
    badRequest,        // 400
    serverError,       // 500
    exactLimitBody,    // a valid answer of exactly 2,097,152 bytes
    overLimitBody,     // the same answer and one byte more
    slowHead,          // nothing until release()
    slowBody,          // the head and a first byte, the rest after release()
    invalidUtf8,       // a 200 whose body is not UTF-8
    stuckPage,         // an issue page announcing more with nothing in it
  };

  struct Request {
    std::string path;
    std::multimap<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> header(const std::string& name) const;
  };

  FakeMultica();
  FakeMultica(const FakeMultica&) = delete;
  FakeMultica& operator=(const FakeMultica&) = delete;
  ~FakeMultica();

  std::string baseUrl() const;

  static Workspace eng();
  void setWorkspaces(std::vector<Workspace> workspaces);
  void setShape(Shape shape);
  // None: "/api/me" fails with 500.
  void setUserId(std::optional<std::string> id);
  // Every later request of `path` (of the workspace `identity`, id or slug,
  // when given) shows the fault.
  void fail(const std::string& path, Fault fault, std::optional<std::string> identity = std::nullopt);
  // Every later request of `path` gets this status and body as they are.
  void answerRaw(const std::string& path, int status, std::string body);
  void clearFaults();
  // Lets slow heads and bodies go on, now and later.
  void release();

  std::vector<Request> requests() const;
  std::vector<Request> requestsOf(const std::string& path) const;
  std::size_t requestCount() const;

  void stop();

 private:
  struct Answer;
  Answer answer(const Request& request);
  const Workspace* workspaceNamedBy(const Request& request) const;
  void waitForRelease();

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  bool stopping_ = false;
  std::vector<Workspace> workspaces_;
  Shape shape_ = Shape::wrapped;
  std::optional<std::string> user_id_ = kUserId;
  std::map<std::pair<std::string, std::string>, Fault> faults_;  // (path, identity or "")
  std::map<std::string, std::pair<int, std::string>> raw_;
  std::vector<Request> log_;
};

}  // namespace qv::test
