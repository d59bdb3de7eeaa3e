// Answers read as they arrive: the head before the body, the body chunk by
// chunk, its two time limits on the loop's (virtual) clock, the byte cap, and
// aborting the transfer by cancelling or by dropping the response.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "testing/fakes/hostile_http_server.h"
#include "testing/fakes/virtual_run.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HostileHttpServer;
using Body = HostileHttpServer::Body;

class StreamedResponseTest : public testing::Test {
 protected:
  HttpRequest get(const std::string& path) { return HttpRequest("GET", server_.baseUrl() + path); }
  void answer(const std::string& path, Body body, std::uint64_t bytes, std::string text = "") {
    HostileHttpServer::Answer reply;
    reply.body = body;
    reply.bytes = bytes;
    reply.text = std::move(text);
    reply.dripInterval = 20ms;
    server_.answer(path, reply);
  }
  // Waits until the server has written nothing for a while.
  std::uint64_t settledBytesSent() {
    std::uint64_t last = server_.bodyBytesSent();
    for (int still = 0; still < 10;) {
      std::this_thread::sleep_for(20ms);
      const std::uint64_t now = server_.bodyBytesSent();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }

  HostileHttpServer server_;
  HttpClient client_;
};

TEST_F(StreamedResponseTest, TheHeadAndTheFirstBytesComeLongBeforeTheEnd) {
  // 2000 bytes at one per 20 ms: half a minute to the end.
  answer("/drip", Body::slowDrip, 2000);
  const auto started = std::chrono::steady_clock::now();
  auto first = runTask([&]() -> Task<std::pair<int, std::string>> {
    HttpStreamedResponse response = co_await client_.open(get("/drip"));
    std::optional<std::string> chunk = co_await response.read();
    co_return std::pair{response.status(), chunk.value_or("")};
  }());
  EXPECT_EQ(first.first, 200);
  EXPECT_FALSE(first.second.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Dropping the response left the server: it stops sending well short of the end.
  EXPECT_LT(settledBytesSent(), 1000u);
}

TEST_F(StreamedResponseTest, ChunksJoinToTheWholeBodyAndThenEnd) {
  const std::string text(300000, 'q');
  answer("/whole", Body::plain, text.size(), text);
  auto body = runTask([&]() -> Task<std::string> {
    HttpStreamedResponse response = co_await client_.open(get("/whole"));
    std::string joined;
    while (std::optional<std::string> chunk = co_await response.read()) {
      EXPECT_FALSE(chunk->empty());
      joined += *chunk;
    }
    std::optional<std::string> after = co_await response.read();
    EXPECT_FALSE(after.has_value()) << "reading past the end gives the end again";
    co_return joined;
  }());
  EXPECT_EQ(body, text);
}

TEST_F(StreamedResponseTest, TheByteCapStopsTheTransferAtOnce) {
  answer("/endless", Body::endlessChunked, 0);
  HttpRequest request = get("/endless");
  request.maxBodyBytes = 64 * 1024;
  std::size_t received = 0;
  EXPECT_THROW(runTask([&]() -> Task<void> {
                 HttpStreamedResponse response = co_await client_.open(request);
                 while (std::optional<std::string> chunk = co_await response.read()) received += chunk->size();
               }()),
               HttpResponseTooLargeError);
  EXPECT_LE(received, 64u * 1024);
  EXPECT_LT(settledBytesSent(), std::uint64_t{32} << 20) << "the server was left, not read to the end";
}

TEST_F(StreamedResponseTest, AnAnnouncedLongBodyFailsOnTheFirstReadAfterTheHead) {
  answer("/huge", Body::hugeContentLength, std::uint64_t{1} << 30);
  HttpRequest request = get("/huge");
  request.maxBodyBytes = 1024;
  int status = 0;
  EXPECT_THROW(runTask([&]() -> Task<void> {
                 HttpStreamedResponse response = co_await client_.open(request);
                 status = response.status();
                 co_await response.read();
               }()),
               HttpResponseTooLargeError);
  EXPECT_EQ(status, 200) << "the head is there to look at before the body fails";
}

TEST_F(StreamedResponseTest, ASlowReaderPausesTheTransferInsteadOfBufferingIt) {
  answer("/endless", Body::endlessChunked, 0);
  auto response = std::make_shared<std::optional<HttpStreamedResponse>>();
  runTask([&]() -> Task<void> { response->emplace(co_await client_.open(get("/endless"))); }());
  // Nobody reads: what the server gets rid of is what the socket and the
  // client's queue hold, not a growing heap.
  EXPECT_LT(settledBytesSent(), std::uint64_t{48} << 20);
  // Reading drains the queue and lets the transfer go on.
  const std::uint64_t before = server_.bodyBytesSent();
  runTask([&]() -> Task<void> {
    std::size_t read = 0;
    while (read < (std::size_t{8} << 20)) read += (co_await (*response)->read())->size();
  }());
  EXPECT_GT(server_.bodyBytesSent(), before);
  response->reset();
}

TEST_F(StreamedResponseTest, TheByteCapHoldsForBytesHeldBackByAPause) {
  answer("/endless", Body::endlessChunked, 0);
  HttpRequest request = get("/endless");
  request.maxBodyBytes = std::size_t{3} << 20;
  auto response = std::make_shared<std::optional<HttpStreamedResponse>>();
  runTask([&]() -> Task<void> { response->emplace(co_await client_.open(request)); }());
  settledBytesSent();  // paused at the high-water mark
  std::size_t received = 0;
  EXPECT_THROW(runTask([&]() -> Task<void> {
                 while (std::optional<std::string> chunk = co_await (*response)->read()) received += chunk->size();
               }()),
               HttpResponseTooLargeError);
  EXPECT_LE(received, std::size_t{3} << 20);
  EXPECT_GT(received, std::size_t{1} << 20);
  response->reset();
}

TEST_F(StreamedResponseTest, CancellingDuringTheBodyFailsTheNextRead) {
  answer("/drip", Body::slowDrip, 2000);
  CancellationSource source;
  EXPECT_THROW(runTask([&]() -> Task<void> {
                 HttpStreamedResponse response = co_await client_.open(get("/drip"), source.token());
                 co_await response.read();
                 source.cancel();
                 for (;;) {
                   if (!co_await response.read()) break;
                 }
               }()),
               HttpCancelledError);
  EXPECT_LT(settledBytesSent(), 1000u);
}

TEST_F(StreamedResponseTest, StreamedRequestsRefuseToFollowRedirects) {
  HttpRequest request = get("/any");
  request.followRedirects = true;
  EXPECT_THROW(runTask(client_.open(request)), std::invalid_argument);
  request.headTimeout = 5s;
  EXPECT_THROW(runTask(client_.send(request)), std::invalid_argument);
}

// The two limits on virtual time, while the server really keeps silent.
TEST_F(StreamedResponseTest, TheHeadLimitCountsFromTheSend) {
  HostileHttpServer::Answer held = HostileHttpServer::json(200, "{}");
  held.held = true;
  server_.answer("/held", held);
  VirtualScheduler scheduler;
  HttpRequest request = get("/held");
  request.headTimeout = 15s;
  request.bodyTimeout = 15s;
  test::VirtualRun<HttpStreamedResponse> run(scheduler, client_.open(request));
  run.pumpUntil([&] { return server_.requestCount() == 1; });
  run.advance(14s);
  EXPECT_FALSE(run.done());
  run.advance(1s);
  try {
    run.result();
    ADD_FAILURE() << "no time-out";
  } catch (const HttpTimeoutError& error) {
    EXPECT_STREQ(error.what(), ("The head of the answer from " + server_.baseUrl() +
                                "/held did not arrive within 15000 ms.").c_str());
  }
}

TEST_F(StreamedResponseTest, TheBodyLimitCountsFromTheHeadAndEndsTheTransfer) {
  answer("/drip", Body::slowDrip, 2000);
  VirtualScheduler scheduler;
  HttpRequest request = get("/drip");
  request.headTimeout = 15s;
  request.bodyTimeout = 15s;
  std::size_t received = 0;
  auto reading = [&]() -> Task<void> {
    HttpStreamedResponse response = co_await client_.open(request);
    while (std::optional<std::string> chunk = co_await response.read()) received += chunk->size();
  };
  test::VirtualRun<void> run(scheduler, reading());
  run.pumpUntil([&] { return received > 0; });
  run.advance(14s);
  EXPECT_FALSE(run.done()) << "the head's wait does not count towards the body";
  run.advance(1s);
  EXPECT_THROW(run.result(), HttpTimeoutError);
  EXPECT_LT(settledBytesSent(), 1000u);
}

// send() honours the same two limits.
TEST_F(StreamedResponseTest, SendWithHeadAndBodyLimitsGivesTheWholeAnswer) {
  server_.answer("/json", HostileHttpServer::json(201, R"({"a":1})"));
  HttpRequest request = get("/json");
  request.headTimeout = 15s;
  request.bodyTimeout = 15s;
  HttpResponse response = runTask(client_.send(request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"({"a":1})");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace qv
