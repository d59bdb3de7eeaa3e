#include "testing/fakes/fake_http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

httplib::Client clientFor(const FakeHttpServer& server) {
  return httplib::Client("127.0.0.1", server.port());
}

TEST(FakeHttpServer, AnswersFromQueueThenHandlerThenNotFound) {
  FakeHttpServer server;
  server.enqueue("GET", "/a", FakeHttpResponse::text(201, "first"));
  server.enqueue("GET", "/a", FakeHttpResponse::text(202, "second"));
  server.on("GET", "/a", [](const FakeHttpRequest&) { return FakeHttpResponse::text(200, "handler"); });
  httplib::Client client = clientFor(server);
  EXPECT_EQ(client.Get("/a")->body, "first");
  EXPECT_EQ(client.Get("/a")->status, 202);
  EXPECT_EQ(client.Get("/a")->body, "handler");
  EXPECT_EQ(client.Get("/a")->body, "handler");
  EXPECT_EQ(client.Get("/b")->status, 404);
  EXPECT_EQ(client.Post("/a", "", "text/plain")->status, 404);
}

TEST(FakeHttpServer, QueueWithoutHandlerRunsDry) {
  FakeHttpServer server;
  server.enqueue("POST", "/once", FakeHttpResponse::json(200, {{"ok", true}}));
  httplib::Client client = clientFor(server);
  auto first = client.Post("/once", "{}", "application/json");
  EXPECT_EQ(first->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(first->body), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(client.Post("/once", "{}", "application/json")->status, 404);
}

TEST(FakeHttpServer, LogsEveryRequestInOrder) {
  FakeHttpServer server;
  httplib::Client client = clientFor(server);
  client.Get("/first?x=1&y=two", {{"X-Probe", "yes"}});
  client.Put("/second", "payload", "text/plain");
  std::vector<FakeHttpRequest> log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/first");
  EXPECT_EQ(log[0].query, "x=1&y=two");
  EXPECT_EQ(log[0].params.find("y")->second, "two");
  EXPECT_EQ(log[0].header("x-probe"), "yes");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].body, "payload");
  EXPECT_EQ(log[1].header("Content-Type"), "text/plain");
}

TEST(FakeHttpServer, RedirectCarriesLocation) {
  FakeHttpServer server;
  server.enqueue("GET", "/old", FakeHttpResponse::redirect(307, "/new"));
  auto response = clientFor(server).Get("/old");
  EXPECT_EQ(response->status, 307);
  EXPECT_EQ(response->get_header_value("Location"), "/new");
}

TEST(FakeHttpServer, StopEndsPendingDelays) {
  FakeHttpServer server;
  server.enqueue("GET", "/never", FakeHttpResponse::never());
  auto pending = std::async(std::launch::async, [&] { return clientFor(server).Get("/never"); });
  while (server.requestCount() == 0) std::this_thread::yield();
  auto started = std::chrono::steady_clock::now();
  server.stop();
  pending.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  server.stop();
}

TEST(FakeHttpServer, TlsModeServesHttps) {
  FakeHttpServer server(FakeHttpServer::Transport::kSelfSignedTls);
  EXPECT_EQ(server.baseUrl().rfind("https://127.0.0.1:", 0), 0u);
  server.enqueue("GET", "/tls", FakeHttpResponse::text(200, "over tls"));
  httplib::SSLClient client("127.0.0.1", server.port());
  client.enable_server_certificate_verification(false);
  auto response = client.Get("/tls");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "over tls");
}

}  // namespace
}  // namespace qv::test
