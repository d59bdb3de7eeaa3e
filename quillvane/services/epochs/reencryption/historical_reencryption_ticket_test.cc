// Reading tickets, who may claim them, and the messages of refused calls.
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/time/iso8601.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;
using OrderedJson = nlohmann::ordered_json;

const Instant kNow = Instant::fromSeconds(1'780'000'000);

OrderedJson personalTicket() {
  return OrderedJson{{"id", "t-1"},
              {"scope", "personal"},
              {"user_id", "user-1"},
              {"source_dek_ids", {"old-1", "old-2"}},
              {"target_dek_id", "new"},
              {"status", "open"},
              {"generation", 4},
              {"cleanup_eligible", false}};
}

OrderedJson workspaceTicket() {
  OrderedJson ticket = personalTicket();
  ticket.erase("user_id");
  ticket["scope"] = "workspace";
  ticket["workspace_id"] = "ws-1";
  return ticket;
}

std::string refusalOf(const OrderedJson& value) {
  try {
    HistoricalReencryptionTicket::fromJson(value);
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(HistoricalReencryptionTicketTest, AWellFormedTicketIsReadWithItsDefaults) {
  OrderedJson value = personalTicket();
  value["lease_expires_at"] = "2026-05-01T10:00:00+02:00";
  value["claim_client_id"] = "";
  value["blocker_code"] = "sync_disabled";
  value["workspace_id"] = "";  // empty counts as absent
  const HistoricalReencryptionTicket ticket = HistoricalReencryptionTicket::fromJson(value);
  EXPECT_EQ(ticket.id, "t-1");
  EXPECT_EQ(ticket.scope, HistoricalReencryptionScope::personal);
  EXPECT_EQ(ticket.userId, "user-1");
  EXPECT_FALSE(ticket.workspaceId);
  EXPECT_EQ(ticket.sourceDekIds, (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_EQ(ticket.targetDekId, "new");
  EXPECT_EQ(ticket.generation, 4);
  EXPECT_EQ(ticket.currentPrincipalRemaining, 0);
  EXPECT_EQ(ticket.workspaceRemainingTotal, 0);
  EXPECT_FALSE(ticket.claimClientId);
  EXPECT_EQ(ticket.leaseExpiresAt, parseIso8601("2026-05-01T08:00:00Z"));
  EXPECT_EQ(ticket.blockerCode, "sync_disabled");
  EXPECT_EQ(HistoricalReencryptionTicket::fromJson(workspaceTicket()).workspaceId, "ws-1");
}

TEST(HistoricalReencryptionTicketTest, MalformedTicketsAreRefusedByTheirFirstBrokenMember) {
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> edit;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"not an object", [](OrderedJson& t) { t = OrderedJson::array(); }, "ticket payload must be an object"},
      {"no sources", [](OrderedJson& t) { t.erase("source_dek_ids"); }, "source_dek_ids must be a non-empty string list"},
      {"empty sources", [](OrderedJson& t) { t["source_dek_ids"] = OrderedJson::array(); },
       "source_dek_ids must be a non-empty string list"},
      {"empty source", [](OrderedJson& t) { t["source_dek_ids"] = {"a", ""}; },
       "source_dek_ids must be a non-empty string list"},
      {"numeric source", [](OrderedJson& t) { t["source_dek_ids"] = {"a", 3}; },
       "source_dek_ids must be a non-empty string list"},
      {"sources before scope",
       [](OrderedJson& t) {
         t["source_dek_ids"] = "a";
         t["scope"] = "team";
       },
       "source_dek_ids must be a non-empty string list"},
      {"unknown scope", [](OrderedJson& t) { t["scope"] = "team"; }, "unknown historical re-encryption scope: team"},
      {"empty scope", [](OrderedJson& t) { t["scope"] = ""; }, "scope must be a non-empty string"},
      {"numeric user", [](OrderedJson& t) { t["user_id"] = 7; }, "user_id must be a string"},
      {"personal without user", [](OrderedJson& t) { t.erase("user_id"); }, "personal ticket owner shape is malformed"},
      {"personal with workspace", [](OrderedJson& t) { t["workspace_id"] = "ws-1"; },
       "personal ticket owner shape is malformed"},
      {"workspace with user",
       [](OrderedJson& t) {
         t["scope"] = "workspace";
         t["workspace_id"] = "ws-1";
       },
       "workspace ticket owner shape is malformed"},
      {"workspace without workspace",
       [](OrderedJson& t) {
         t["scope"] = "workspace";
         t.erase("user_id");
       },
       "workspace ticket owner shape is malformed"},
      {"no id", [](OrderedJson& t) { t.erase("id"); }, "id must be a non-empty string"},
      {"empty target", [](OrderedJson& t) { t["target_dek_id"] = ""; }, "target_dek_id must be a non-empty string"},
      {"numeric status", [](OrderedJson& t) { t["status"] = 1; }, "status must be a non-empty string"},
      {"real generation", [](OrderedJson& t) { t["generation"] = 4.5; }, "generation must be an integer"},
      {"no generation", [](OrderedJson& t) { t.erase("generation"); }, "generation must be an integer"},
      {"real progress", [](OrderedJson& t) { t["progress_processed"] = 1.5; }, "progress_processed must be an integer"},
      {"text remaining", [](OrderedJson& t) { t["workspace_remaining_total"] = "5"; },
       "workspace_remaining_total must be an integer"},
      {"no cleanup flag", [](OrderedJson& t) { t.erase("cleanup_eligible"); }, "cleanup_eligible must be a boolean"},
      {"numeric cleanup flag", [](OrderedJson& t) { t["cleanup_eligible"] = 0; }, "cleanup_eligible must be a boolean"},
      {"numeric claimant", [](OrderedJson& t) { t["claim_client_id"] = 5; }, "claim_client_id must be a string"},
      {"empty lease", [](OrderedJson& t) { t["lease_expires_at"] = ""; }, "lease_expires_at must be an ISO-8601 string"},
      {"unreadable lease", [](OrderedJson& t) { t["lease_expires_at"] = "tomorrow"; },
       "lease_expires_at must be an ISO-8601 string"},
      {"numeric lease", [](OrderedJson& t) { t["lease_expires_at"] = 17; }, "lease_expires_at must be an ISO-8601 string"},
      {"numeric blocker", [](OrderedJson& t) { t["blocker_code"] = false; }, "blocker_code must be a string"},
  };
  for (const Case& c : cases) {
    OrderedJson value = personalTicket();
    c.edit(value);
    EXPECT_EQ(refusalOf(value), c.refusal) << c.name;
  }
  OrderedJson nulls = personalTicket();
  nulls["current_principal_remaining"] = nullptr;
  nulls["lease_expires_at"] = nullptr;
  nulls["workspace_id"] = nullptr;
  EXPECT_EQ(refusalOf(nulls), "accepted");
}

TEST(HistoricalReencryptionTicketTest, WhoMayClaimDependsOnStatusHolderAndLease) {
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> edit;
    bool claimable;
  };
  const std::string past = "2026-05-28T20:26:39Z";    // kNow - 1 s
  const std::string future = "2026-05-28T20:36:40Z";  // kNow + 10 min
  ASSERT_EQ(parseIso8601(past), kNow - 1s);
  const std::vector<Case> cases = {
      {"open", [](OrderedJson&) {}, true},
      {"complete", [](OrderedJson& t) { t["status"] = "complete"; }, false},
      {"failed", [](OrderedJson& t) { t["status"] = "failed"; }, false},
      {"another client, lapsed lease",
       [&](OrderedJson& t) {
         t["claim_client_id"] = "other";
         t["lease_expires_at"] = past;
       },
       true},
      {"another client, live lease",
       [&](OrderedJson& t) {
         t["claim_client_id"] = "other";
         t["lease_expires_at"] = future;
       },
       false},
      {"another client, no lease", [](OrderedJson& t) { t["claim_client_id"] = "other"; }, true},
      {"this client, live lease",
       [&](OrderedJson& t) {
         t["status"] = "running";
         t["claim_client_id"] = "me";
         t["lease_expires_at"] = future;
       },
       true},
      {"partial held by this client, live lease",
       [&](OrderedJson& t) {
         t["status"] = "partially_complete";
         t["claim_client_id"] = "me";
         t["lease_expires_at"] = future;
       },
       false},
      {"partial, lapsed lease",
       [&](OrderedJson& t) {
         t["status"] = "partial";
         t["claim_client_id"] = "me";
         t["lease_expires_at"] = past;
       },
       true},
      {"blocked by another client, lapsed lease",
       [&](OrderedJson& t) {
         t["status"] = "blocked";
         t["claim_client_id"] = "other";
         t["lease_expires_at"] = past;
       },
       true},
  };
  for (const Case& c : cases) {
    OrderedJson value = personalTicket();
    c.edit(value);
    EXPECT_EQ(HistoricalReencryptionTicket::fromJson(value).claimableBy("me", kNow), c.claimable) << c.name;
  }
  OrderedJson pending = workspaceTicket();
  pending["current_principal_remaining"] = 0;
  pending["workspace_remaining_total"] = 5;
  const HistoricalReencryptionTicket ticket = HistoricalReencryptionTicket::fromJson(pending);
  EXPECT_TRUE(ticket.isWorkspacePending());
  EXPECT_FALSE(ticket.claimableBy("me", kNow));
}

TEST(HistoricalReencryptionTicketTest, RefusedCallsGiveAMessageFitToShow) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string long_text(300, 'x');
  const std::vector<Case> cases = {
      {500, R"({"detail": ["first", "second"]})", "first second"},
      {500, R"({"errors": {"a": "x", "b": ""}})", "x"},
      {400, R"({"detail": "", "message": "from message", "error": "from error"})", "from message"},
      {400, R"({"detail": 5, "error": {"reason": "nested"}})", "nested"},
      {400, R"(["one", "", 3, "two"])", "one  two"},
      {409, R"("Already claimed")", "Already claimed"},
      {404, "<!DOCTYPE html><html><body>Not Found</body></html>", "Historical re-encryption portal endpoint is "
                                                                  "unavailable (HTTP 404)"},
      {502, "  <HTML><head></head></HTML>", "Portal returned an HTML error page (HTTP 502)"},
      {500, "Oops <BODY> here", "Portal returned an HTML error page (HTTP 500)"},
      {400, long_text, std::string(240, 'x') + "..."},
      {400, std::string(240, 'y'), std::string(240, 'y')},
      {403, "", "Portal returned HTTP 403"},
      {403, "  \n\t ", "Portal returned HTTP 403"},
      {500, R"({"detail": null})", R"({"detail": null})"},
      {500, "  plain words  ", "plain words"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(historicalReencryptionFailureMessage(c.status, c.body), c.message) << c.body;
  }
  // Characters above U+FFFF count two: 120 of them fill the 240.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\U0001F600";
  EXPECT_EQ(historicalReencryptionFailureMessage(400, wide), wide.substr(0, 120 * 4) + "...");
  const HistoricalReencryptionTicketApiException error(409, "Already claimed");
  EXPECT_STREQ(error.what(), "HistoricalReencryptionTicketApiException: 409 - Already claimed");
  EXPECT_EQ(error.statusCode(), 409);
}

}  // namespace
}  // namespace qv::epochs
