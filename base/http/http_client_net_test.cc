#include "base/http/http_client.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/glib_scheduler.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "testing/fakes/fake_http_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpRequest;
using test::FakeHttpResponse;
using test::FakeHttpServer;

class HttpClientTest : public testing::Test {
 protected:
  HttpResponse send(HttpRequest request, CancellationToken cancellation = {}) {
    return runTask(client_.send(std::move(request), std::move(cancellation)));
  }
  HttpRequest get(const std::string& path) { return HttpRequest("GET", server_.baseUrl() + path); }
  // Answers with the request's method, body and content type.
  void echoAt(const std::string& method, const std::string& path) {
    server_.on(method, path, [](const FakeHttpRequest& request) {
      return FakeHttpResponse::text(200, request.method + " " + request.body + " " +
                                             request.header("Content-Type").value_or("-"));
    });
  }

  FakeHttpServer server_;
  HttpClient client_;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersAndBody) {
  FakeHttpResponse answer = FakeHttpResponse::text(200, "hello");
  answer.headers.emplace_back("X-Trace-Id", "abc-123");
  server_.enqueue("GET", "/greeting", answer);
  HttpResponse response = send(get("/greeting?lang=en"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.headers.get("x-trace-id"), "abc-123");
  EXPECT_EQ(response.headers.get("CONTENT-TYPE"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.url, server_.baseUrl() + "/greeting?lang=en");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  for (int status : {400, 401, 404, 409, 500, 503}) {
    server_.enqueue("GET", "/status", FakeHttpResponse::text(status, "nope"));
    HttpResponse response = send(get("/status"));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "nope");
  }
}

TEST_F(HttpClientTest, SendsMethodPathQueryHeadersAndBody) {
  server_.enqueue("POST", "/items", FakeHttpResponse::json(201, {{"id", "x1"}}));
  HttpRequest request("POST", server_.baseUrl() + "/items?dry_run=1&tag=a%20b");
  request.headers = {{"Authorization", "Bearer token-1"}, {"Content-Type", "application/json"}};
  request.body = R"({"title":"Write report"})";
  HttpResponse response = send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(nlohmann::json::parse(response.body), (nlohmann::json{{"id", "x1"}}));

  ASSERT_EQ(server_.requestCount(), 1u);
  FakeHttpRequest seen = server_.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/items");
  EXPECT_EQ(seen.query, "dry_run=1&tag=a%20b");
  EXPECT_EQ(seen.params.find("tag")->second, "a b");
  EXPECT_EQ(seen.header("authorization"), "Bearer token-1");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
  EXPECT_EQ(seen.json(), (nlohmann::json{{"title", "Write report"}}));
}

struct MethodCase {
  const char* method;
  const char* body;
  const char* echoed;
};

class HttpClientMethods : public HttpClientTest, public testing::WithParamInterface<MethodCase> {};

TEST_P(HttpClientMethods, SendsBodyWithTheMethodAndNoMadeUpContentType) {
  echoAt(GetParam().method, "/echo");
  HttpRequest request(GetParam().method, server_.baseUrl() + "/echo");
  request.body = GetParam().body;
  EXPECT_EQ(send(request).body, GetParam().echoed);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientMethods,
                         testing::Values(MethodCase{"POST", "a=1", "POST a=1 -"},
                                         MethodCase{"POST", "", "POST  -"},
                                         MethodCase{"PUT", "put body", "PUT put body -"},
                                         MethodCase{"PATCH", "{}", "PATCH {} -"},
                                         MethodCase{"DELETE", "", "DELETE  -"},
                                         MethodCase{"DELETE", "why", "DELETE why -"}));

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  server_.enqueue("GET", "/file", FakeHttpResponse::text(200, "content"));
  HttpResponse response = send(HttpRequest("HEAD", server_.baseUrl() + "/file"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(server_.requests().front().method, "HEAD");
}

TEST_F(HttpClientTest, LargeBodiesTravelWholeBothWays) {
  echoAt("PUT", "/big");
  HttpRequest request("PUT", server_.baseUrl() + "/big");
  request.headers.add("Content-Type", "application/octet-stream");
  request.body = std::string(4 << 20, 'z');
  EXPECT_EQ(send(request).body, "PUT " + request.body + " application/octet-stream");
}

TEST_F(HttpClientTest, ConcurrentRequestsAllComplete) {
  server_.on("GET", "/n", [](const FakeHttpRequest& request) {
    return FakeHttpResponse::text(200, request.params.find("i")->second);
  });
  std::vector<Task<HttpResponse>> sends;
  for (int i = 0; i < 8; ++i) sends.push_back(client_.send(get("/n?i=" + std::to_string(i))));
  std::vector<HttpResponse> responses = runTask(whenAll(std::move(sends)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(responses[i].body, std::to_string(i));
}

TEST_F(HttpClientTest, TimeOutEndsTheRequest) {
  server_.enqueue("GET", "/slow", FakeHttpResponse::never());
  HttpRequest request = get("/slow?secret=s3cr3t");
  request.timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  try {
    send(request);
    FAIL() << "expected HttpTimeoutError";
  } catch (const HttpTimeoutError& error) {
    std::string message = error.what();
    EXPECT_NE(message.find(server_.baseUrl() + "/slow"), std::string::npos) << message;
    EXPECT_NE(message.find("200 ms"), std::string::npos) << message;
    EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(HttpClientTest, RedirectIsReturnedAsItIsByDefault) {
  server_.enqueue("GET", "/old", FakeHttpResponse::redirect(302, "/new"));
  server_.enqueue("GET", "/new", FakeHttpResponse::text(200, "moved here"));
  HttpResponse response = send(get("/old"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.get("Location"), "/new");
  EXPECT_EQ(server_.requestCount(), 1u);
}

struct RedirectCase {
  int status;
  const char* method;
  const char* method_after;
  const char* body_after;
};

class HttpClientRedirects : public HttpClientTest,
                            public testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpClientRedirects, FollowsWhenAskedWithTheRightMethod) {
  const RedirectCase& c = GetParam();
  server_.enqueue(c.method, "/old", FakeHttpResponse::redirect(c.status, "/new?x=1"));
  echoAt(c.method_after, "/new");
  HttpRequest request(c.method, server_.baseUrl() + "/old");
  request.body = "payload";
  request.followRedirects = true;
  HttpResponse response = send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string(c.method_after) + " " + c.body_after + " -");
  EXPECT_EQ(response.url, server_.baseUrl() + "/new?x=1");
}

INSTANTIATE_TEST_SUITE_P(Table, HttpClientRedirects,
                         testing::Values(RedirectCase{302, "GET", "GET", ""},
                                         RedirectCase{301, "POST", "GET", ""},
                                         RedirectCase{302, "POST", "GET", ""},
                                         RedirectCase{303, "PUT", "GET", ""},
                                         RedirectCase{307, "POST", "POST", "payload"},
                                         RedirectCase{308, "PUT", "PUT", "payload"}));

// Answers with the credentials it was sent, and one header that is none.
FakeHttpResponse credentialsSeen(const FakeHttpRequest& request) {
  return FakeHttpResponse::text(200, request.header("Authorization").value_or("no auth") + ", " +
                                         request.header("Cookie").value_or("no cookie") + ", " +
                                         request.header("X-Api-Key").value_or("no key") + ", " +
                                         request.header("Accept").value_or("no accept"));
}

HttpHeaders credentialHeaders() {
  return {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"x-api-key", "k-1"}, {"Accept", "text/plain"}};
}

TEST_F(HttpClientTest, RedirectWithinTheOriginKeepsCredentials) {
  server_.enqueue("GET", "/away", FakeHttpResponse::redirect(302, server_.baseUrl() + "/landing"));
  server_.on("GET", "/landing", credentialsSeen);
  HttpRequest request = get("/away");
  request.headers = credentialHeaders();
  request.credentialHeaders = {"X-Api-Key"};
  request.followRedirects = true;
  EXPECT_EQ(send(request).body, "Bearer secret, session=1, k-1, text/plain");
}

// "localhost" is another host name than "127.0.0.1", though both reach here;
// another port of 127.0.0.1 is another origin as well.
TEST_F(HttpClientTest, RedirectToAnotherOriginNeedsPermissionAndDropsCredentials) {
  FakeHttpServer other;
  other.on("GET", "/landing", credentialsSeen);
  for (const std::string& elsewhere :
       {"http://localhost:" + std::to_string(other.port()) + "/landing", other.baseUrl() + "/landing"}) {
    server_.on("GET", "/away", [&](const FakeHttpRequest&) { return FakeHttpResponse::redirect(307, elsewhere); });
    HttpRequest request = get("/away");
    request.headers = credentialHeaders();
    // Marked in another letter case than it is sent: header names have none.
    request.credentialHeaders = {"X-Api-Key"};
    request.followRedirects = true;
    const std::size_t before = other.requestCount();
    HttpResponse refused = send(request);
    EXPECT_EQ(refused.status, 307) << elsewhere;
    EXPECT_EQ(other.requestCount(), before) << elsewhere;

    request.allowRedirectToOtherHost = true;
    HttpResponse followed = send(request);
    EXPECT_EQ(followed.body, "no auth, no cookie, no key, text/plain") << elsewhere;
    EXPECT_EQ(followed.url, elsewhere);
  }
}

TEST_F(HttpClientTest, NoLimitAsDurationMaxIsNoTimeout) {
  server_.enqueue("GET", "/slow", FakeHttpResponse::text(200, "done"));
  HttpRequest request = get("/slow");
  request.timeout = Duration::max();
  EXPECT_EQ(send(request).body, "done");
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTheLimit) {
  server_.on("GET", "/loop", [](const FakeHttpRequest&) {
    return FakeHttpResponse::redirect(302, "/loop");
  });
  HttpRequest request = get("/loop");
  request.followRedirects = true;
  request.maxRedirects = 3;
  EXPECT_THROW(send(request), HttpNetworkError);
  EXPECT_EQ(server_.requestCount(), 4u);
}

TEST_F(HttpClientTest, CancellingInFlightThrowsCancelled) {
  CancellationSource source;
  // The server cancels as soon as the request has arrived, then never answers.
  server_.on("GET", "/wait", [&](const FakeHttpRequest&) {
    source.cancel();
    return FakeHttpResponse::never();
  });
  EXPECT_THROW(send(get("/wait"), source.token()), HttpCancelledError);
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(HttpClientTest, CancelledTokenSendsNothing) {
  CancellationSource source;
  source.cancel();
  EXPECT_THROW(send(get("/anything"), source.token()), HttpCancelledError);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(HttpClientTest, AbandonedSendLeavesTheClientUsable) {
  server_.enqueue("GET", "/hang", FakeHttpResponse::never());
  server_.enqueue("GET", "/after", FakeHttpResponse::text(200, "fine"));
  EXPECT_THROW(runTask(withTimeout(client_.send(get("/hang")), 100ms)), TimeoutError);
  EXPECT_EQ(send(get("/after")).body, "fine");
}

TEST_F(HttpClientTest, SendOutlivesTheClient) {
  server_.enqueue("GET", "/late", FakeHttpResponse::text(200, "still here"));
  Task<HttpResponse> pending;
  {
    HttpClient shortLived;
    pending = shortLived.send(get("/late"));
  }
  EXPECT_EQ(runTask(std::move(pending)).body, "still here");
}

TEST_F(HttpClientTest, RunsUnderVirtualTime) {
  server_.enqueue("GET", "/virtual", FakeHttpResponse::text(200, "ok"));
  VirtualScheduler scheduler;
  EXPECT_EQ(runTaskVirtual(scheduler, client_.send(get("/virtual"))).body, "ok");
}

TEST_F(HttpClientTest, RefusedConnectionIsANetworkError) {
  FakeHttpServer closed;
  std::string url = closed.baseUrl() + "/x";
  closed.stop();
  try {
    send(HttpRequest("GET", url));
    FAIL() << "expected HttpNetworkError";
  } catch (const HttpNetworkError& error) {
    EXPECT_NE(std::string(error.what()).find(url), std::string::npos) << error.what();
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "not a url"}) {
    EXPECT_THROW(send(HttpRequest("GET", url)), HttpNetworkError) << url;
  }
}

TEST_F(HttpClientTest, RefusesUntrustedCertificate) {
  FakeHttpServer tls(FakeHttpServer::Transport::kSelfSignedTls);
  tls.enqueue("GET", "/secure", FakeHttpResponse::text(200, "should not be read"));
  try {
    send(HttpRequest("GET", tls.baseUrl() + "/secure"));
    FAIL() << "expected HttpNetworkError";
  } catch (const HttpNetworkError& error) {
    EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
  }
  EXPECT_EQ(tls.requestCount(), 0u);
}

TEST_F(HttpClientTest, RefusesRequestsThatCouldInjectLines) {
  HttpRequest injected = get("/x");
  injected.headers.add("X-Note", "a\r\nX-Admin: 1");
  EXPECT_THROW(send(injected), std::invalid_argument);
  HttpRequest bad_name = get("/x");
  bad_name.headers.add("X Note", "a");
  EXPECT_THROW(send(bad_name), std::invalid_argument);
  EXPECT_THROW(send(HttpRequest("GET /admin", server_.baseUrl())), std::invalid_argument);
  EXPECT_EQ(server_.requestCount(), 0u);
}


bool curlIsLoaded() {
  void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// In a process of its own (the test binary started again for this test
// alone), where libcurl is not loaded yet: a held-back load makes the first
// request wait until it is allowed, or until the limit passes.
TEST(HttpLibraryHoldTest, TheFirstRequestWaitsWhileTheLoadIsHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeHttpServer server;
        server.enqueue("GET", "/a", FakeHttpResponse::text(200, "a"));
        server.enqueue("GET", "/b", FakeHttpResponse::text(200, "b"));
        HttpClient::deferLibraryLoad(std::chrono::seconds(30));
        HttpClient client;
        bool heldWhileAsked = false;
        std::thread opener([&] {
          std::this_thread::sleep_for(300ms);
          heldWhileAsked = !curlIsLoaded();
          HttpClient::allowLibraryLoad();
        });
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse first = runTask(client.send(HttpRequest("GET", server.baseUrl() + "/a")));
        const bool waited = std::chrono::steady_clock::now() - start >= 300ms;
        opener.join();
        // Later holds no longer matter once libcurl is there.
        HttpClient::deferLibraryLoad(std::chrono::seconds(30));
        const HttpResponse second = runTask(client.send(HttpRequest("GET", server.baseUrl() + "/b")));
        std::_Exit(heldWhileAsked && waited && first.body == "a" && second.body == "b" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The voluntary context switches so far of this process's thread named
// `name`: each is the thread going to sleep, so each is one wake-up.
std::optional<long> sleepsOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return std::nullopt;
}

TEST(HttpLibraryHoldTest, TheWorkerSleepsThroughAHoldWithoutPolling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeHttpServer server;
        server.enqueue("GET", "/a", FakeHttpResponse::text(200, "a"));
        HttpClient::deferLibraryLoad(std::chrono::seconds(30));
        HttpClient client;
        std::optional<long> before;
        std::optional<long> after;
        std::thread watcher([&] {
          std::this_thread::sleep_for(300ms);
          before = sleepsOfThread("qv-http");
          std::this_thread::sleep_for(1s);
          after = sleepsOfThread("qv-http");
          HttpClient::allowLibraryLoad();
        });
        const HttpResponse response = runTask(client.send(HttpRequest("GET", server.baseUrl() + "/a")));
        watcher.join();
        // Polling every 5 ms would be about 200 wake-ups in that second.
        const bool slept = before && after && *after - *before <= 3;
        std::_Exit(response.body == "a" && slept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpLibraryHoldTest, AHoldEndsByItselfAtItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeHttpServer server;
        server.enqueue("GET", "/a", FakeHttpResponse::text(200, "a"));
        HttpClient::deferLibraryLoad(200ms);
        HttpClient client;
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse response = runTask(client.send(HttpRequest("GET", server.baseUrl() + "/a")));
        const auto took = std::chrono::steady_clock::now() - start;
        std::_Exit(response.body == "a" && took >= 200ms && took < 10s ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A request nobody will await again keeps its client's worker alive past
// main. The exit must not find it loading or running libcurl while the
// handlers and the libraries' own clean-up run: it is stopped first. The
// handler here was registered before the worker's, so it runs after it.
TEST(HttpWorkerExitTest, AWorkerKeptByAnAbandonedRequestIsStoppedBeforeTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          // A joined thread may linger for a moment in the task list.
          bool gone = false;
          for (int i = 0; i < 200 && !gone; ++i) {
            gone = !sleepsOfThread("qv-http");
            if (!gone) std::this_thread::sleep_for(10ms);
          }
          std::fputs(gone ? "no worker at exit\n" : "worker at exit\n", stderr);
        });
        FakeHttpServer server;
        server.enqueue("GET", "/never", FakeHttpResponse::never());
        // The load comes while the process exits, as when a close follows the start.
        HttpClient::deferLibraryLoad(100ms);
        HttpClient client;
        ScopedScheduler use(GlibScheduler::instance());
        detach([](HttpClient& http, std::string url) -> Task<void> {
          co_await http.send(HttpRequest("GET", std::move(url)));
        }(client, server.baseUrl() + "/never"));
        // The worker has named itself: it is running.
        for (int i = 0; i < 500 && !sleepsOfThread("qv-http"); ++i) std::this_thread::sleep_for(10ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^no worker at exit\n$");
}

TEST(HttpLibraryHoldTest, ARequestCancelledWhileTheLoadIsHeldEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeHttpServer server;
        server.enqueue("GET", "/a", FakeHttpResponse::text(200, "a"));
        HttpClient::deferLibraryLoad(std::chrono::seconds(30));
        HttpClient client;
        CancellationSource source;
        std::thread canceller([&] {
          std::this_thread::sleep_for(100ms);
          source.cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        bool cancelled = false;
        try {
          runTask(client.send(HttpRequest("GET", server.baseUrl() + "/a"), source.token()));
        } catch (const HttpCancelledError&) {
          cancelled = true;
        }
        const bool prompt = std::chrono::steady_clock::now() - start < 5s;
        canceller.join();
        std::_Exit(cancelled && prompt ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
