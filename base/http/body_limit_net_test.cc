// The body limit against answers built to exhaust memory: whatever the
// server claims or sends, the client keeps no more than the limit.
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "testing/fakes/hostile_http_server.h"

namespace qv {
namespace {

using test::HostileHttpServer;
using Body = HostileHttpServer::Body;

constexpr std::size_t kLimit = std::size_t{1} << 20;
// What a sanitized process may add around one request besides the body.
constexpr std::uint64_t kMargin = std::uint64_t{48} << 20;

struct HostileCase {
  const char* name;
  Body body;
  std::uint64_t bytes;
};

class BodyLimitTest : public testing::TestWithParam<HostileCase> {
 protected:
  HttpResponse send(std::optional<std::size_t> limit) {
    HttpRequest request("GET", server_.baseUrl() + "/answer");
    request.maxBodyBytes = limit;
    request.timeout = std::chrono::seconds(60);
    return runTask(client_.send(std::move(request)));
  }

  HostileHttpServer server_;
  HttpClient client_;
};

TEST_P(BodyLimitTest, HostileAnswerIsRefusedWithinTheLimit) {
  HostileHttpServer::Answer answer;
  answer.body = GetParam().body;
  answer.bytes = GetParam().bytes;
  server_.answer("/answer", answer);

  test::resetPeakResidentBytes();
  const std::uint64_t before = test::peakResidentBytes();
  try {
    send(kLimit);
    ADD_FAILURE() << "accepted";
  } catch (const HttpResponseTooLargeError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 1048576 bytes"), std::string::npos) << e.what();
  }
  EXPECT_LT(test::peakGrowthSince(before), kLimit + kMargin);
}

INSTANTIATE_TEST_SUITE_P(Table, BodyLimitTest,
                         testing::Values(HostileCase{"GzipBomb", Body::gzipBomb, std::uint64_t{256} << 20},
                                         HostileCase{"HugeContentLength", Body::hugeContentLength,
                                                     std::uint64_t{2} << 30},
                                         HostileCase{"EndlessChunked", Body::endlessChunked, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit counts decoded bytes, and a body of exactly the limit is whole.
TEST(BodyLimitEdgeTest, ExactlyTheLimitPassesOneByteMoreDoesNot) {
  HostileHttpServer server;
  HttpClient client;
  struct Case {
    Body body;
    std::uint64_t bytes;
    bool accepted;
  };
  const Case cases[] = {
      {Body::plain, kLimit, true},
      {Body::plain, kLimit + 1, false},
      {Body::gzipBomb, kLimit, true},
      {Body::gzipBomb, kLimit + 1, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.body)) + " " + std::to_string(row.bytes));
    HostileHttpServer::Answer answer;
    answer.body = row.body;
    answer.bytes = row.bytes;
    answer.text = std::string(row.bytes, 'x');
    server.answer("/answer", answer);
    HttpRequest request("GET", server.baseUrl() + "/answer");
    request.maxBodyBytes = kLimit;
    if (row.accepted) {
      EXPECT_EQ(runTask(client.send(request)).body.size(), row.bytes);
    } else {
      EXPECT_THROW(runTask(client.send(request)), HttpResponseTooLargeError);
    }
  }
}

// A plain body announced longer than the limit is refused before it is read.
TEST(BodyLimitEdgeTest, AnnouncedLongBodyIsRefusedBeforeItArrives) {
  HostileHttpServer server;
  HttpClient client;
  HostileHttpServer::Answer answer;
  answer.body = Body::slowDrip;
  answer.bytes = kLimit + 1;
  answer.dripInterval = std::chrono::milliseconds(200);
  server.answer("/answer", answer);
  HttpRequest request("GET", server.baseUrl() + "/answer");
  request.maxBodyBytes = kLimit;
  // Without the early refusal the drip would run into this time-out instead.
  request.timeout = std::chrono::seconds(30);
  EXPECT_THROW(runTask(client.send(request)), HttpResponseTooLargeError);
}

}  // namespace
}  // namespace qv
