#include "quillvane/services/pattern_contribution/pattern_contribution_share_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/authenticated_pattern_contribution_transport.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using test::FakeBackend;
using test::FakeHttpResponse;

constexpr char kPath[] = "/pattern-contributions/";
constexpr char kReceipt[] = "0123456789abcdef0123456789abcdef";

// Keys deliberately out of alphabetical order: they must arrive as built.
PatternContributionDraft draftWithId(const std::string& submissionId) {
  nlohmann::ordered_json document;
  document["schema_version"] = "quillvane.pattern_contribution.v1";
  document["submission_id"] = submissionId;
  document["activities"] = nlohmann::ordered_json::array();
  document["activities"].push_back({{"id", "a1"}, {"start_offset_seconds", 0}, {"kind", "work"}});
  document["suggested_groups"] = nlohmann::ordered_json::array();
  return PatternContributionDraft(std::move(document));
}

class PatternContributionShareNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runTask(store_->write("access_token", FakeBackend::mintAccessToken("alice", nowSeconds() + 3600)));
    runTask(store_->write("refresh_token", "r1"));
  }
  static std::int64_t nowSeconds() { return SystemClock::instance().now().seconds(); }

  std::shared_ptr<PatternContributionShareService> service() {
    auto api = std::make_shared<QuillvaneApiService>(test::signedInApiSettings(backend_), store_, logger_,
                                                     sendThrough(std::make_shared<HttpClient>()));
    return std::make_shared<PatternContributionShareService>(
        std::make_shared<AuthenticatedPatternContributionTransport>(std::move(api)));
  }

  // The failure of one submit, or none when it succeeded.
  static std::optional<PatternContributionFailure> failureOf(PatternContributionShareService& service,
                                                             PatternContributionDraft draft) {
    try {
      runTask(service.submit(std::move(draft)));
    } catch (const PatternContributionFailure& failure) {
      return failure;
    }
    return std::nullopt;
  }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<AppLogger> logger_ =
      std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<test::RecordingSink>());
};

TEST_F(PatternContributionShareNetTest, TheDocumentGoesOutByteForByteWithTheBearerToken) {
  backend_.always("POST", kPath, FakeHttpResponse::json(201, {{"status", "accepted"}, {"receipt_id", kReceipt}}));
  auto sharing = service();
  const PatternContributionDraft draft = draftWithId("ffffffffffffffffffffffffffffffff");
  const PatternContributionReceipt receipt = runTask(sharing->submit(draft));

  EXPECT_EQ(receipt.receiptId, kReceipt);
  EXPECT_FALSE(sharing->hasPendingDraft());
  const auto posts = backend_.requestsTo("POST", kPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, draft.requestBytes());
  EXPECT_EQ(posts[0].body.substr(0, 17), R"({"schema_version")");
  EXPECT_EQ(posts[0].header("Authorization").value_or("").substr(0, 7), "Bearer ");
  EXPECT_NE(posts[0].header("Content-Type").value_or("").find("application/json"), std::string::npos);
}

TEST_F(PatternContributionShareNetTest, AnswersAreReadByTheirStatusAndBody) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    const char* code;
    bool retryable;
    const char* message;
  };
  const Case cases[] = {
      {"upper-case receipt", FakeHttpResponse::json(200, {{"status", "accepted"}, {"receipt_id", std::string(32, 'A')}}),
       "ambiguous_response", true,
       "Sharing may not have completed. Retry sends the same contribution. (HTTP 200; ambiguous_response)"},
      {"201 without a body", FakeHttpResponse::text(201, ""), "ambiguous_response", true,
       "Sharing may not have completed. Retry sends the same contribution. (HTTP 201; ambiguous_response)"},
      {"202 accepted later", FakeHttpResponse::json(202, {{"status", "queued"}}), "ambiguous_response", true,
       "Sharing may not have completed. Retry sends the same contribution. (HTTP 202; ambiguous_response)"},
      {"400 without JSON", FakeHttpResponse::text(400, "<html>bad</html>"), "ambiguous_response", false,
       "The contribution was not accepted by the server. (HTTP 400; ambiguous_response)"},
      {"429 rate limited", FakeHttpResponse::json(429, {{"code", "rate_limited"}}), "rate_limited", true,
       "Sharing may not have completed. Retry sends the same contribution. (HTTP 429; rate_limited)"},
      {"413 too large", FakeHttpResponse::json(413, {{"code", "payload_too_large"}}), "payload_too_large", false,
       "The contribution is too large. Select a shorter period. (HTTP 413; payload_too_large)"},
      {"400 unknown code", FakeHttpResponse::json(400, {{"code", "strange_thing"}}), "strange_thing", false,
       "The contribution was not accepted by the server. (HTTP 400; rejected)"},
      {"400 code not a text", FakeHttpResponse::json(400, {{"code", 7}}), "rejected", false,
       "The contribution was not accepted by the server. (HTTP 400; rejected)"},
      {"401", FakeHttpResponse::json(401, {{"code", "invalid_payload"}}), "invalid_payload", false,
       "Sign in again before sharing. The server did not accept your session. (HTTP 401; invalid_payload)"},
      {"403", FakeHttpResponse::json(403, nlohmann::json::object()), "rejected", false,
       "Your account is not allowed to submit contributions to this server. (HTTP 403; rejected)"},
      {"404", FakeHttpResponse::json(404, nlohmann::json::object()), "rejected", false,
       "This server does not provide the contribution endpoint. (HTTP 404; rejected)"},
      {"503", FakeHttpResponse::json(503, {{"code", "temporarily_unavailable"}}), "temporarily_unavailable", true,
       "Sharing may not have completed. Retry sends the same contribution. (HTTP 503; temporarily_unavailable)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    backend_.script("POST", kPath, row.response);
    auto sharing = service();
    const std::optional<PatternContributionFailure> failure = failureOf(*sharing, draftWithId(kReceipt));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code(), row.code);
    EXPECT_EQ(failure->retryable(), row.retryable);
    EXPECT_EQ(failure->status(), row.response.status);
    EXPECT_EQ(failure->displayMessage(), row.message);
    EXPECT_EQ(sharing->hasPendingDraft(), row.retryable);
  }
}

TEST_F(PatternContributionShareNetTest, WithoutASessionItIsARetryableNetworkFailure) {
  store_ = std::make_shared<test::InMemorySecureStorage>();
  auto sharing = service();
  const std::optional<PatternContributionFailure> failure = failureOf(*sharing, draftWithId(kReceipt));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), "network_failure");
  EXPECT_TRUE(failure->retryable());
  EXPECT_EQ(failure->status(), std::nullopt);
  EXPECT_EQ(failure->displayMessage(),
            "Sharing may not have completed. Retry sends the same contribution. (network_failure)");
  EXPECT_TRUE(sharing->hasPendingDraft());
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
}

TEST_F(PatternContributionShareNetTest, RetrySendsTheSameSubmissionAgain) {
  backend_.script("POST", kPath, FakeHttpResponse::json(503, {{"code", "temporarily_unavailable"}}));
  backend_.always("POST", kPath, FakeHttpResponse::json(200, {{"status", "accepted"}, {"receipt_id", kReceipt}}));
  auto sharing = service();
  EXPECT_TRUE(failureOf(*sharing, draftWithId("00000000000000000000000000000001")).has_value());
  const PatternContributionReceipt receipt = runTask(sharing->retry());
  EXPECT_EQ(receipt.receiptId, kReceipt);
  EXPECT_FALSE(sharing->hasPendingDraft());
  const auto posts = backend_.requestsTo("POST", kPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body, posts[0].body);
  EXPECT_EQ(posts[1].json()["submission_id"], "00000000000000000000000000000001");
}

TEST_F(PatternContributionShareNetTest, RetryWithoutAPendingDraftIsAStateError) {
  auto sharing = service();
  EXPECT_THROW(
      {
        try {
          runTask(sharing->retry());
        } catch (const tracking::StateError& e) {
          EXPECT_STREQ(e.what(), kNoRetryableContributionMessage);
          throw;
        }
      },
      tracking::StateError);
  EXPECT_EQ(backend_.countOf("POST", kPath), 0u);
}

}  // namespace
}  // namespace qv::autotracking
