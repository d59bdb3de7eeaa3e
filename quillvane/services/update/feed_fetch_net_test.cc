// The update feed against a server that answers to exhaust memory: the feed
// is cut off at its size limit, whatever the server claims or sends.
#include "quillvane/services/update/feed_fetch.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/services/update/appcast_document.h"
#include "testing/fakes/hostile_http_server.h"

namespace qv::update {
namespace {

using test::HostileHttpServer;

TEST(FeedFetchHostileNetTest, HostileFeedIsRefusedWithBoundedMemory) {
  HostileHttpServer server;
  HttpClient http;
  for (auto body : {HostileHttpServer::Body::gzipBomb, HostileHttpServer::Body::hugeContentLength,
                    HostileHttpServer::Body::endlessChunked}) {
    SCOPED_TRACE(static_cast<int>(body));
    HostileHttpServer::Answer answer;
    answer.body = body;
    answer.bytes = std::uint64_t{256} << 20;
    answer.contentType = "application/rss+xml";
    server.answer("/appcast.xml", answer);
    test::resetPeakResidentBytes();
    const std::uint64_t before = test::peakResidentBytes();
    EXPECT_THROW(runTask(fetchUpdateFeed(http, server.baseUrl() + "/appcast.xml")), HttpResponseTooLargeError);
    EXPECT_LT(test::peakGrowthSince(before), kMaxAppcastBytes + (std::uint64_t{48} << 20));
  }
}

}  // namespace
}  // namespace qv::update
