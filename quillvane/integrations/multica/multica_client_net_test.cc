// The Multica client against the loopback stand-in: server origins, the
// headers it sends, paging, the answer shapes, and every limit and refusal.
#include "quillvane/integrations/multica/multica_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/http/http_errors.h"
#include "quillvane/startup/error_kinds.h"
#include "testing/fakes/fake_multica.h"
#include "testing/fakes/virtual_run.h"

namespace qv::multica_test {
using namespace qv::multica;
namespace {

using namespace std::chrono_literals;
using qv::test::FakeMultica;
using Fault = FakeMultica::Fault;
using ::testing::ElementsAre;

// The message of the MulticaClientException that `act` throws.
template <class F>
std::pair<std::string, std::optional<int>> clientFailure(F act) {
  try {
    act();
  } catch (const MulticaClientException& error) {
    return {error.message(), error.statusCode()};
  }
  return {"<no MulticaClientException>", std::nullopt};
}

std::vector<FakeMultica::Issue> numberedIssues(int count) {
  std::vector<FakeMultica::Issue> issues;
  for (int i = 1; i <= count; ++i) issues.push_back({"ENG-" + std::to_string(i), "Issue " + std::to_string(i), "", "todo"});
  return issues;
}

class MulticaClient : public ::testing::Test {
 protected:
  std::unique_ptr<multica::MulticaClient> client(std::optional<std::string> workspace = FakeMultica::kEngId) {
    return std::make_unique<multica::MulticaClient>(std::make_shared<HttpClient>(), FakeMultica::kToken, fake.baseUrl(), workspace);
  }
  void withIssues(std::vector<FakeMultica::Issue> issues) {
    FakeMultica::Workspace workspace = FakeMultica::eng();
    workspace.issues = std::move(issues);
    fake.setWorkspaces({workspace});
  }
  std::vector<std::string> offsets() {
    std::vector<std::string> seen;
    for (const auto& request : fake.requestsOf("/api/issues")) seen.push_back(request.params.find("offset")->second);
    return seen;
  }

  FakeMultica fake;
};

TEST_F(MulticaClient, ServerUrlsAreOriginsOnly) {
  struct Case {
    const char* input;
    const char* origin;  // null: refused
  };
  const Case cases[] = {
      {"https://multica.example.com", "https://multica.example.com"},
      {"  https://multica.example.com/  ", "https://multica.example.com"},
      {"HTTPS://Multica.Example.com", "https://multica.example.com"},
      {"https://multica.example.com:8443", "https://multica.example.com:8443"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.8.0.3", "http://127.8.0.3"},
      {"http://[::1]:7000", "http://[::1]:7000"},
      {"https://multica.example.com/api", nullptr},
      {"https://multica.example.com//", nullptr},
      {"https://multica.example.com?team=1", nullptr},
      {"https://multica.example.com/?", nullptr},
      {"https://multica.example.com#top", nullptr},
      {"https://user:secret@multica.example.com", nullptr},
      {"ftp://multica.example.com", nullptr},
      {"multica.example.com", nullptr},
      {"https://", nullptr},
      {"https:multica.example.com", nullptr},
      {"https://multica.example.com:99999", nullptr},
      // The token would cross the network in the clear.
      {"http://multica.example.com", nullptr},
      {"http://localhost:9000", nullptr},
      {"http://10.0.0.8", nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.input);
    if (row.origin) {
      EXPECT_EQ(multica::MulticaClient::validateServerUrl(row.input).toString(), row.origin);
    } else {
      try {
        multica::MulticaClient::validateServerUrl(row.input);
        ADD_FAILURE() << "accepted";
      } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "Enter an HTTP(S) server origin without a path, query, or fragment.");
      }
    }
  }
  EXPECT_THROW(multica::MulticaClient(std::make_shared<HttpClient>(), "t", "http://example.com"), FormatError);
}

TEST_F(MulticaClient, SendsTheTokenAndNamesTheWorkspaceOnlyWhereItBelongs) {
  FakeMultica::Workspace slugOnly{"", "ops", "Ops", {{"todo", "To do", "unstarted"}}, {}};
  fake.setWorkspaces({FakeMultica::eng(), slugOnly});
  auto byId = client();
  EXPECT_EQ(runTask(byId->fetchWorkspaces()).size(), 1u) << "a workspace without an id is no workspace";
  EXPECT_EQ(runTask(byId->fetchCurrentUser()).id, FakeMultica::kUserId);
  EXPECT_EQ(runTask(byId->fetchIssueStatuses()).size(), 3u);
  EXPECT_EQ(runTask(byId->fetchIssueStatuses(std::string("  ops "))).size(), 1u) << "a given identity wins, trimmed";
  EXPECT_THAT(runTask(byId->fetchIssues(std::nullopt, {})), ElementsAre(MulticaIssue{"ENG-7", "Fix login"}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + FakeMultica::kToken) << request.path;
    EXPECT_EQ(request.header("Accept"), "application/json");
  }
  for (int i : {0, 1}) {
    EXPECT_FALSE(requests[i].header("X-Workspace-ID") || requests[i].header("X-Workspace-Slug")) << requests[i].path;
  }
  EXPECT_EQ(requests[2].header("X-Workspace-ID"), FakeMultica::kEngId);
  EXPECT_EQ(requests[3].header("X-Workspace-Slug"), "ops");
  EXPECT_FALSE(requests[3].header("X-Workspace-ID"));
  EXPECT_EQ(requests[4].header("X-Workspace-ID"), FakeMultica::kEngId);

  auto none = client(std::string("   "));
  EXPECT_EQ(clientFailure([&] { runTask(none->fetchIssueStatuses()); }).first, "A workspace is required.");
  EXPECT_EQ(clientFailure([&] { runTask(none->fetchIssues(std::nullopt, {})); }).first, "A workspace is required.");
  EXPECT_EQ(fake.requestCount(), 5u) << "nothing is sent without a workspace";
}

TEST_F(MulticaClient, AssigneeAndStatusesAreSentOnlyWhenGiven) {
  auto eng = client();
  runTask(eng->fetchIssues(std::nullopt, {}));
  runTask(eng->fetchIssues(std::string(""), {}));
  runTask(eng->fetchIssues(std::string(FakeMultica::kUserId), {"in_progress", "in review"}));
  const auto requests = fake.requestsOf("/api/issues");
  ASSERT_EQ(requests.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[i].params.count("assignee_id"), 0u);
    EXPECT_EQ(requests[i].params.count("statuses"), 0u);
    EXPECT_EQ(requests[i].params.find("limit")->second, "100");
    EXPECT_EQ(requests[i].params.find("offset")->second, "0");
  }
  EXPECT_EQ(requests[2].params.find("assignee_id")->second, FakeMultica::kUserId);
  EXPECT_EQ(requests[2].params.find("statuses")->second, "in_progress,in review");
}

TEST_F(MulticaClient, PagesFollowTheAnswersMetadata) {
  struct Case {
    const char* name;
    FakeMultica::Shape shape;
    int issues;
    std::vector<std::string> offsets;
  };
  const Case cases[] = {
      {"a bare full page asks again", FakeMultica::Shape::bare, 100, {"0", "100"}},
      {"a bare short page ends", FakeMultica::Shape::bare, 99, {"0"}},
      {"bare pages until one is short", FakeMultica::Shape::bare, 250, {"0", "100", "200"}},
      {"has_more decides", FakeMultica::Shape::wrapped, 100, {"0"}},
      {"has_more over three pages", FakeMultica::Shape::wrapped, 201, {"0", "100", "200"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    FakeMultica fresh;
    fresh.setShape(row.shape);
    FakeMultica::Workspace workspace = FakeMultica::eng();
    workspace.issues = numberedIssues(row.issues);
    fresh.setWorkspaces({workspace});
    multica::MulticaClient eng(std::make_shared<HttpClient>(), FakeMultica::kToken, fresh.baseUrl(), FakeMultica::kEngId);
    EXPECT_EQ(runTask(eng.fetchIssues(std::nullopt, {})).size(), static_cast<std::size_t>(row.issues));
    std::vector<std::string> seen;
    for (const auto& request : fresh.requestsOf("/api/issues")) seen.push_back(request.params.find("offset")->second);
    EXPECT_EQ(seen, row.offsets);
  }
}

TEST_F(MulticaClient, TotalAloneDecidesWhetherMoreFollow) {
  nlohmann::json first = {{"issues", nlohmann::json::array()}, {"total", 150}};
  for (int i = 0; i < 100; ++i) first["issues"].push_back({{"identifier", "ENG-" + std::to_string(i)}, {"title", "t"}});
  fake.answerRaw("/api/issues", 200, first.dump());
  auto eng = client();
  // The raw answer does not move on, so the offsets show what the client
  // asked: 0, then 100, where 100 plus the 100 it got again reaches 150.
  EXPECT_EQ(runTask(eng->fetchIssues(std::nullopt, {})).size(), 200u);
  EXPECT_THAT(offsets(), ElementsAre("0", "100"));
}

TEST_F(MulticaClient, RecordsAreTrimmedAndInvalidElementsSkippedButCounted) {
  nlohmann::json page = nlohmann::json::array();
  page.push_back("not an object");
  page.push_back({{"identifier", "   "}, {"title", "blank identifier"}});
  page.push_back({{"identifier", "ENG-1"}});
  page.push_back({{"identifier", "  ENG-2\t"}, {"title", "  Trimmed title \u00a0"}});
  page.push_back({{"identifier", "ENG-3"}, {"title", "   "}});
  for (int i = 0; i < 95; ++i) page.push_back(nullptr);
  fake.answerRaw("/api/issues", 200, page.dump());
  auto eng = client();
  EXPECT_EQ(clientFailure([&] { runTask(eng->fetchIssues(std::nullopt, {})); }).first,
            "Issue pagination exceeded its limit.")
      << "a full page of 100 elements always asks again";
  EXPECT_EQ(fake.requestsOf("/api/issues").size(), 1000u);
  EXPECT_EQ(fake.requestsOf("/api/issues")[1].params.find("offset")->second, "100");

  fake.answerRaw("/api/workspaces", 200,
                 R"({"workspaces":[{"id":" w1 ","slug":" s1","name":"One "},{"id":"w2","slug":"","name":"x"},)"
                 R"({"id":3,"slug":"s3","name":"Three"},7]})");
  fake.answerRaw("/api/issue-statuses", 200,
                 R"({"statuses":[{"key":" todo ","name":"To do","category":" unstarted"},{"key":"x","name":"y"}]})");
  fake.answerRaw("/api/me", 200, R"({"id":"  u1  ","name":"ignored"})");
  EXPECT_THAT(runTask(eng->fetchWorkspaces()), ElementsAre(MulticaWorkspace{"w1", "s1", "One"}));
  EXPECT_THAT(runTask(eng->fetchIssueStatuses()), ElementsAre(MulticaIssueStatus{"todo", "To do", "unstarted"}));
  EXPECT_EQ(runTask(eng->fetchCurrentUser()).id, "u1");

  nlohmann::json shortPage = nlohmann::json::array();
  shortPage.push_back({{"identifier", "  ENG-2\t"}, {"title", "  Trimmed title \u00a0"}});
  shortPage.push_back({{"identifier", "ENG-3"}, {"title", "   "}});
  fake.answerRaw("/api/issues", 200, shortPage.dump());
  EXPECT_THAT(runTask(eng->fetchIssues(std::nullopt, {})),
              ElementsAre(MulticaIssue{"ENG-2", "Trimmed title"}, MulticaIssue{"ENG-3", ""}));
}

TEST_F(MulticaClient, AnswersOfTheWrongShapeFailWithTheirMessage) {
  struct Case {
    const char* path;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"/api/workspaces", R"({"items":[]})", "Workspace response has no workspace list."},
      {"/api/workspaces", R"("eng")", "Workspace response has no workspace list."},
      {"/api/me", R"([{"id":"u1"}])", "User response is invalid."},
      {"/api/me", R"({"id":"  "})", "User response has no identity."},
      {"/api/me", R"({"id":42})", "User response has no identity."},
      {"/api/issue-statuses", R"([{"key":"a","name":"b","category":"c"}])", "Status response has no status list."},
      {"/api/issue-statuses", R"({"statuses":{}})", "Status response has no status list."},
      {"/api/issues", R"({"items":[]})", "Issue response has no issue list."},
      {"/api/issues", R"({"issues":[],"has_more":"true"})", "Issue response has invalid pagination metadata."},
      {"/api/issues", R"({"issues":[],"total":150.5})", "Issue response has invalid pagination metadata."},
      {"/api/issues", R"({"issues":[],"total":"150"})", "Issue response has invalid pagination metadata."},
      {"/api/issues", R"(17)", "Unexpected issue response shape."},
      {"/api/issues", "", "/api/issues response is not valid JSON."},
      {"/api/me", "{\"id\":", "/api/me response is not valid JSON."},
  };
  auto eng = client();
  for (const Case& row : cases) {
    SCOPED_TRACE(std::string(row.path) + " " + row.body);
    fake.clearFaults();
    fake.answerRaw(row.path, 200, row.body);
    auto failure = clientFailure([&] {
      const std::string path = row.path;
      if (path == "/api/workspaces") runTask(eng->fetchWorkspaces());
      if (path == "/api/me") runTask(eng->fetchCurrentUser());
      if (path == "/api/issue-statuses") runTask(eng->fetchIssueStatuses());
      if (path == "/api/issues") runTask(eng->fetchIssues(std::nullopt, {}));
    });
    EXPECT_EQ(failure.first, row.message);
    EXPECT_EQ(failure.second, std::nullopt);
  }
  fake.clearFaults();
  fake.answerRaw("/api/workspaces", 200, "[]");
  EXPECT_TRUE(runTask(eng->fetchWorkspaces()).empty()) << "an empty list is the caller's to judge";
}

TEST_F(MulticaClient, FaultsOfTheServerFailWithTheirMessageAndStatus) {
  struct Case {
    Fault fault;
    std::string message;
    std::optional<int> status;
  };
  const Case cases[] = {
      {Fault::movedPermanently, "Redirects are not permitted.", std::nullopt},
      {Fault::found, "Redirects are not permitted.", std::nullopt},
      {Fault::notModified, "GET /api/issues failed with status 304.", 304},
      {Fault::unauthorized, "GET /api/issues failed with status 401.", 401},
      {Fault::forbidden, "GET /api/issues failed with status 403.", 403},
      {Fault::serverError, "GET /api/issues failed with status 500.", 500},
      {Fault::overLimitBody, "Response is too large.", std::nullopt},
      {Fault::stuckPage, "Pagination did not advance.", std::nullopt},
  };
  auto eng = client();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    fake.clearFaults();
    fake.fail("/api/issues", row.fault);
    auto failure = clientFailure([&] { runTask(eng->fetchIssues(std::nullopt, {})); });
    EXPECT_EQ(failure.first, row.message);
    EXPECT_EQ(failure.second, row.status);
  }
  EXPECT_EQ(fake.requestsOf("/elsewhere").size(), 0u) << "no redirect is followed";
  fake.clearFaults();
  fake.fail("/api/workspaces", Fault::invalidUtf8);
  EXPECT_EQ(clientFailure([&] { runTask(eng->fetchWorkspaces()); }).first, "/api/workspaces response is not valid JSON.");
}

TEST_F(MulticaClient, ABodyOfExactlyTwoMebibytesIsReadOneByteMoreIsNot) {
  fake.fail("/api/workspaces", Fault::exactLimitBody);
  auto eng = client();
  EXPECT_THAT(runTask(eng->fetchWorkspaces()), ElementsAre(MulticaWorkspace{FakeMultica::kEngId, "eng", "Eng"}));
  fake.fail("/api/workspaces", Fault::overLimitBody);
  EXPECT_EQ(clientFailure([&] { runTask(eng->fetchWorkspaces()); }).first, "Response is too large.");
}

// Time limits on virtual time while the stand-in really holds its answer.
TEST_F(MulticaClient, ASlowHeadOrBodyIsATimeOutNotAClientFailure) {
  for (Fault fault : {Fault::slowHead, Fault::slowBody}) {
    SCOPED_TRACE(static_cast<int>(fault));
    FakeMultica slow;
    slow.fail("/api/workspaces", fault);
    multica::MulticaClient eng(std::make_shared<HttpClient>(), FakeMultica::kToken, slow.baseUrl());
    VirtualScheduler scheduler;
    qv::test::VirtualRun<std::vector<MulticaWorkspace>> run(scheduler, eng.fetchWorkspaces());
    run.pumpUntil([&] { return slow.requestCount() == 1; });
    if (fault == Fault::slowBody) {
      run.advance(10s);
      EXPECT_FALSE(run.done()) << "the head came in time; the body has its own 15 s";
    }
    run.advance(15s);
    EXPECT_THROW(run.result(), HttpTimeoutError);
    slow.release();
  }
}

TEST_F(MulticaClient, NoServerIsATransportFailureAndClosingAbortsTheCall) {
  auto nowhere = std::make_unique<multica::MulticaClient>(std::make_shared<HttpClient>(), FakeMultica::kToken,
                                                 "http://127.0.0.1:1", std::nullopt);
  EXPECT_THROW(runTask(nowhere->fetchWorkspaces()), HttpNetworkError);

  fake.fail("/api/workspaces", Fault::slowHead);
  auto eng = client();
  VirtualScheduler scheduler;
  qv::test::VirtualRun<std::vector<MulticaWorkspace>> run(scheduler, eng->fetchWorkspaces());
  run.pumpUntil([&] { return fake.requestCount() == 1; });
  eng->close();
  EXPECT_THROW(run.result(), HttpCancelledError);
  fake.release();
}

}  // namespace
}  // namespace qv::multica_test
