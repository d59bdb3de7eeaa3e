// The ticket calls against the loopback fake backend: what goes on the
// wire, how refusals and malformed answers come back, and ids that could
// leave the ticket's path.
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"

#include <gtest/gtest.h>

#include "quillvane/services/epochs/reencryption/testing/ticket_backend.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {
namespace {

using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using PlainJson = nlohmann::json;

constexpr char kTicketId[] = "8d6f1f7e-3b1a-4c55-9a0e-2f4b6c8d0e12";
constexpr char kListPath[] = "/portal/historical-reencryption-tickets/";

class TicketClientTest : public ::testing::Test {
 protected:
  TicketClientTest() {
    world_.backend.seedTicket(FakeBackend::historicalTicket(kTicketId, "user-1", "", {"old-1", "old-2"}, "new"));
    world_.backend.seedTicket(FakeBackend::historicalTicket("ws-ticket", "", "ws 1&2", {"old-w"}, "new-w"));
  }

  template <class T>
  std::string refusalOf(Task<T> task) {
    try {
      runTask(std::move(task));
    } catch (const HistoricalReencryptionTicketApiException& error) {
      return "api " + std::to_string(error.statusCode()) + ": " + error.message();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "accepted";
  }

  qv::test::TicketBackend world_;
  HistoricalReencryptionTicketClient& client_ = *world_.tickets;
};

TEST_F(TicketClientTest, ListsAreAskedByScopeAndWorkspace) {
  const auto personal = runTask(client_.listTickets(HistoricalReencryptionScope::personal));
  ASSERT_EQ(personal.size(), 1u);
  EXPECT_EQ(personal[0].id, kTicketId);
  EXPECT_EQ(personal[0].sourceDekIds, (std::vector<std::string>{"old-1", "old-2"}));
  const auto team = runTask(client_.listTickets(HistoricalReencryptionScope::workspace, "ws 1&2"));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].workspaceId, "ws 1&2");
  EXPECT_EQ(world_.ticketCalls(), (std::vector<std::string>{
                                      "GET /portal/historical-reencryption-tickets/?scope=personal",
                                      "GET /portal/historical-reencryption-tickets/?scope=workspace&workspace_id=ws+1%262",
                                  }));

  world_.backend.script("GET", kListPath, FakeHttpResponse::json(200, {{"results", PlainJson::array()}}));
  EXPECT_TRUE(runTask(client_.listTickets(HistoricalReencryptionScope::personal)).empty());
}

TEST_F(TicketClientTest, EveryCallSendsItsBodyInOrderAndReadsTheTicketBack) {
  const HistoricalReencryptionTicket claimed = runTask(client_.claimTicket(kTicketId, "node-1"));
  EXPECT_EQ(claimed.status, "claimed");
  EXPECT_EQ(claimed.claimClientId, "node-1");
  EXPECT_EQ(claimed.generation, 2);
  ASSERT_TRUE(claimed.leaseExpiresAt.has_value());
  runTask(client_.heartbeat(kTicketId, "node-1", 2));
  runTask(client_.progress(kTicketId, "node-1", 2, "rewriting local epochs 1/3", 0, 2));
  runTask(client_.blocker(kTicketId, "sync_disabled", "HTTP sync is off", "node-1", 2));
  EXPECT_EQ(runTask(client_.complete(kTicketId, "node-1", 2)).status, "complete");
  EXPECT_TRUE(world_.backend.bodyFaults().empty());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"claim", R"({"client_id":"node-1","client_label":"Quillvane Desktop","lease_seconds":300})"},
      {"heartbeat", R"({"client_id":"node-1","generation":2,"lease_seconds":300})"},
      {"progress",
       R"({"client_id":"node-1","generation":2,"processed":0,"total":2,"message":"rewriting local epochs 1/3"})"},
      {"blocker",
       R"({"client_id":"node-1","generation":2,"blocker_code":"sync_disabled","blocker_message":"HTTP sync is off"})"},
      {"complete", R"({"client_id":"node-1","generation":2,"done":true})"},
  };
  for (const auto& [action, body] : expected) {
    const auto requests = world_.backend.requestsTo("POST", FakeBackend::ticketPath(kTicketId, action));
    ASSERT_EQ(requests.size(), 1u) << action;
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
  }
}

TEST_F(TicketClientTest, RefusalsAndMalformedAnswersReachTheCaller) {
  runTask(client_.claimTicket(kTicketId, "node-1"));
  EXPECT_EQ(refusalOf(client_.claimTicket(kTicketId, "node-2")), "api 409: Ticket is already claimed.");
  world_.backend.denyTicketWorkspace("ws 1&2");
  EXPECT_EQ(refusalOf(client_.claimTicket("ws-ticket", "node-1")),
            "api 403: You do not have permission to perform this action.");
  EXPECT_EQ(refusalOf(client_.listTickets(HistoricalReencryptionScope::workspace, "ws 1&2")),
            "api 403: You do not have permission to perform this action.");

  const std::string claim = FakeBackend::ticketPath(kTicketId, "claim");
  world_.backend.script("POST", claim, FakeBackend::html(404, "<!doctype html><html><body>x</body></html>"));
  EXPECT_EQ(refusalOf(client_.claimTicket(kTicketId, "node-1")),
            "api 404: Historical re-encryption portal endpoint is unavailable (HTTP 404)");
  world_.backend.script("POST", claim, FakeHttpResponse::text(200, "not json"));
  EXPECT_EQ(refusalOf(client_.claimTicket(kTicketId, "node-1")).rfind("ticket response is not JSON: ", 0), 0u);
  world_.backend.script("GET", kListPath, FakeHttpResponse::json(200, {{"tickets", PlainJson::array()}}));
  EXPECT_EQ(refusalOf(client_.listTickets(HistoricalReencryptionScope::personal)), "ticket list response is malformed");
  world_.backend.script("GET", kListPath, FakeHttpResponse::json(200, PlainJson::array()));
  EXPECT_EQ(refusalOf(client_.listTickets(HistoricalReencryptionScope::personal)), "ticket list response is malformed");
  // One bad ticket fails the whole list.
  PlainJson broken = FakeBackend::historicalTicket("t-2", "user-1", "", {"a"}, "b");
  broken["cleanup_eligible"] = "no";
  PlainJson good = FakeBackend::historicalTicket("t-3", "user-1", "", {"a"}, "b");
  world_.backend.script("GET", kListPath, FakeHttpResponse::json(200, {{"results", {good, broken}}}));
  EXPECT_EQ(refusalOf(client_.listTickets(HistoricalReencryptionScope::personal)),
            "cleanup_eligible must be a boolean");
}

TEST_F(TicketClientTest, WithoutATokenTheClientsRefusalPassesUnchanged) {
  auto storage = std::make_shared<qv::test::InMemorySecureStorage>();
  auto api = std::make_shared<QuillvaneApiService>(qv::test::signedInApiSettings(world_.backend), storage,
                                                   world_.log, sendThrough(std::make_shared<HttpClient>()));
  HistoricalReencryptionTicketClient signedOut(api);
  EXPECT_EQ(refusalOf(signedOut.listTickets(HistoricalReencryptionScope::personal)), "User not authenticated");
}

TEST_F(TicketClientTest, AnIdThatWouldLeaveTheTicketPathIsRefusedBeforeAnyRequest) {
  for (const std::string id : {"../umk-wraps/x", "a/b", "..", "x?scope=all", "x#y", ""}) {
    EXPECT_THROW(runTask(client_.claimTicket(id, "node-1")), crypto::ArgumentError) << id;
    EXPECT_THROW(runTask(client_.complete(id, "node-1", 1)), crypto::ArgumentError) << id;
    EXPECT_THROW(runTask(client_.blocker(id, "c", "m", "node-1", 1)), crypto::ArgumentError) << id;
  }
  EXPECT_TRUE(world_.backend.requests().empty());
  // Other characters travel percent-encoded within the one segment.
  EXPECT_THROW(runTask(client_.heartbeat("t 1%", "node-1", 1)), HistoricalReencryptionTicketApiException);
  ASSERT_EQ(world_.backend.requests().size(), 1u);
  EXPECT_EQ(world_.backend.requests()[0].method, "POST");
}

}  // namespace
}  // namespace qv::epochs
