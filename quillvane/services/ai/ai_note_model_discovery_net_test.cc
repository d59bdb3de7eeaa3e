// Listing a key's models from loopback providers: the URLs and headers on
// the wire, Anthropic's paging and its guards, the parsing rules, the body
// bound, the statuses and the time limit of a slow body.
#include "quillvane/services/ai/ai_note_model_discovery.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "testing/fakes/fake_model_provider.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using test::FakeModelProvider;
using Failure = AiNoteModelDiscoveryFailure;
using Answer = FakeModelProvider::ModelsAnswer;

struct Listing {
  std::vector<AiNoteAvailableModel> models;
  std::optional<Failure> failure;
  std::string message;
};

class ModelDiscoveryTest : public testing::Test {
 protected:
  Listing list(std::string key, std::optional<std::string> endpoint, AiNoteProvider provider,
               AiNoteModelDiscoveryLimits limits = {}) {
    AiNoteModelDiscoveryService service(http_, {openAi_.rootUrl() + "/v1", anthropic_.rootUrl()}, limits);
    return runTask([&]() -> Task<Listing> {
      Listing listing;
      try {
        listing.models = co_await service.listModels(key, endpoint, provider);
      } catch (const AiNoteModelDiscoveryException& failure) {
        listing.failure = failure.failure();
        listing.message = failure.safeMessage();
      }
      co_return listing;
    }());
  }
  Listing listAnthropic() { return list("ak", std::nullopt, AiNoteProvider::anthropic); }
  void answerOpenAi(Answer answer) {
    openAi_.onModels([answer](const FakeModelProvider::ModelsRequest&) { return answer; });
  }
  // Page n (from 0) of an Anthropic listing whose pages say has_more until `pages` have been given.
  void pagedAnthropic(int pages) {
    anthropic_.onModels([pages](const FakeModelProvider::ModelsRequest& request) {
      const int page = request.afterId ? std::stoi(request.afterId->substr(1)) + 1 : 0;
      const std::string id = "m" + std::to_string(page);
      return Answer{200, FakeModelProvider::anthropicPage({{id, "Model " + std::to_string(page)}}, page + 1 < pages, id)};
    });
  }

  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  FakeModelProvider openAi_{FakeModelProvider::Protocol::openAi};
  FakeModelProvider anthropic_{FakeModelProvider::Protocol::anthropic};
};

TEST_F(ModelDiscoveryTest, ABlankKeyIsMissingCredentialsForEveryProvider) {
  for (AiNoteProvider provider : {AiNoteProvider::openAi, AiNoteProvider::anthropic, AiNoteProvider::openAiCompatible,
                                  AiNoteProvider::codexSubscription}) {
    Listing listing = list(" \t ", std::nullopt, provider);
    EXPECT_EQ(listing.failure, Failure::missingCredentials);
    EXPECT_EQ(listing.message, "Enter an API key to load models.");
  }
  EXPECT_EQ(list("key", std::nullopt, AiNoteProvider::openAiCompatible).failure, Failure::unsupportedProvider);
  EXPECT_EQ(list("key", std::nullopt, AiNoteProvider::codexSubscription).failure, Failure::unsupportedProvider);
  EXPECT_TRUE(openAi_.requestPaths().empty());
  EXPECT_TRUE(anthropic_.requestPaths().empty());
}

TEST_F(ModelDiscoveryTest, OpenAiListsWithTheBearerKeyAndIdsAsNames) {
  answerOpenAi({200, R"({"object":"list","data":[{"id":"gpt-a"},{"id":" spaced "},{"id":"  "},{"id":7},"text",
                        {"id":"gpt-a"},{"id":"gpt-b"}]})"});
  Listing listing = list(" sk-key ", std::nullopt, AiNoteProvider::openAi);
  ASSERT_FALSE(listing.failure);
  EXPECT_EQ(listing.models, (std::vector<AiNoteAvailableModel>{{"gpt-a", "gpt-a"}, {" spaced ", " spaced "},
                                                               {"gpt-b", "gpt-b"}}));
  ASSERT_EQ(openAi_.modelsRequests().size(), 1u);
  EXPECT_EQ(openAi_.modelsRequests()[0].header("Authorization"), "Bearer sk-key");
  EXPECT_EQ(openAi_.modelsRequests()[0].query, "");
}

TEST_F(ModelDiscoveryTest, TheModelsUrlFollowsTheEndpointPath) {
  EXPECT_EQ(aiNoteOpenAiModelsUrl("https://h.example/v1/"), "https://h.example/v1/models");
  EXPECT_EQ(aiNoteOpenAiModelsUrl("https://h.example/v1//"), "https://h.example/v1/models");
  EXPECT_EQ(aiNoteOpenAiModelsUrl("https://h.example"), "https://h.example/models");
  // And on the wire: the list at /v1/models is reached from "/v1/" and "/v1//".
  answerOpenAi({200, FakeModelProvider::openAiModels({"m"})});
  for (const char* path : {"/v1/", "/v1//"}) {
    EXPECT_FALSE(list("k", openAi_.rootUrl() + path, AiNoteProvider::openAi).failure) << path;
  }
  // Without a path the list is asked for at /models, which this provider does not serve.
  EXPECT_EQ(list("k", openAi_.rootUrl(), AiNoteProvider::openAi).failure, Failure::unavailable);
  EXPECT_EQ(openAi_.requestPaths().size(), 2u) << "/models is not the models route of the stand-in";
}

TEST_F(ModelDiscoveryTest, UnsafeEndpointsFailBeforeAnyRequest) {
  const std::string port = openAi_.rootUrl().substr(openAi_.rootUrl().rfind(':') + 1);
  for (const std::string& endpoint : std::vector<std::string>{"http://localhost:" + port + "/v1", "http://models.example/v1", openAi_.rootUrl() + "/v1/chat/completions",
        openAi_.rootUrl() + "/v1?x=1", std::string("ftp://h.example/v1")}) {
    Listing listing = list("k", endpoint, AiNoteProvider::openAi);
    EXPECT_EQ(listing.failure, Failure::unsafeEndpoint) << endpoint;
    EXPECT_EQ(listing.message, "Enter a valid API base URL before loading models.");
  }
  EXPECT_TRUE(openAi_.requestPaths().empty());
}

TEST_F(ModelDiscoveryTest, AnthropicPagesWithLimitAndCursorUpToTenRequests) {
  pagedAnthropic(10);
  Listing listing = listAnthropic();
  ASSERT_FALSE(listing.failure);
  ASSERT_EQ(listing.models.size(), 10u);
  EXPECT_EQ(listing.models.front(), (AiNoteAvailableModel{"m0", "Model 0"}));
  const auto requests = anthropic_.modelsRequests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].query, "limit=1000");
  EXPECT_EQ(requests[1].query, "limit=1000&after_id=m0");
  EXPECT_EQ(requests[0].header("x-api-key"), "ak");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(ModelDiscoveryTest, AnthropicPagingGuards) {
  {
    pagedAnthropic(11);
    EXPECT_EQ(listAnthropic().failure, Failure::tooManyPages);
    EXPECT_EQ(anthropic_.modelsRequests().size(), 10u);
  }
  struct Case {
    const char* name;
    std::function<Answer(const FakeModelProvider::ModelsRequest&)> handler;
    std::optional<Failure> failure;
  };
  const Case cases[] = {
      {"repeated last_id",
       [](const FakeModelProvider::ModelsRequest&) {
         return Answer{200, FakeModelProvider::anthropicPage({{"same", "Same"}}, true, "same")};
       },
       Failure::malformedResponse},
      {"has_more without last_id",
       [](const FakeModelProvider::ModelsRequest&) {
         return Answer{200, FakeModelProvider::anthropicPage({{"a", "A"}}, true, std::nullopt)};
       },
       Failure::malformedResponse},
      {"has_more with an empty last_id",
       [](const FakeModelProvider::ModelsRequest&) {
         return Answer{200, FakeModelProvider::anthropicPage({{"a", "A"}}, true, "")};
       },
       Failure::malformedResponse},
      {"has_more as the string true ends",
       [](const FakeModelProvider::ModelsRequest&) {
         return Answer{200, FakeModelProvider::anthropicPage({{"a", " "}}, "true", "a")};
       },
       std::nullopt},
      {"data not a list",
       [](const FakeModelProvider::ModelsRequest&) { return Answer{200, R"({"data":{}})"}; }, Failure::malformedResponse},
      {"not JSON", [](const FakeModelProvider::ModelsRequest&) { return Answer{200, "<html>"}; },
       Failure::malformedResponse},
  };
  for (const Case& c : cases) {
    anthropic_.onModels(c.handler);
    Listing listing = listAnthropic();
    EXPECT_EQ(listing.failure, c.failure) << c.name;
    if (!c.failure) {
      EXPECT_EQ(listing.models, (std::vector<AiNoteAvailableModel>{{"a", std::nullopt}})) << "a blank name is none";
    }
  }
}

TEST_F(ModelDiscoveryTest, AnthropicRemovesDuplicatesAcrossPages) {
  anthropic_.onModels([](const FakeModelProvider::ModelsRequest& request) {
    if (!request.afterId) return Answer{200, FakeModelProvider::anthropicPage({{"a", "A"}, {"b", "B"}}, true, "b")};
    return Answer{200, FakeModelProvider::anthropicPage({{"b", "Other"}, {"c", "C"}}, false, "c")};
  });
  EXPECT_EQ(listAnthropic().models,
            (std::vector<AiNoteAvailableModel>{{"a", "A"}, {"b", "B"}, {"c", "C"}}));
}

TEST_F(ModelDiscoveryTest, TheBodyBoundHoldsDeclaredAndUndeclared) {
  const std::size_t bound = 2'097'152;
  // A models list padded to exactly `bytes` with blanks after the JSON.
  auto padded = [](std::size_t bytes) {
    std::string body = FakeModelProvider::openAiModels({"m"});
    body.resize(bytes, ' ');
    return body;
  };
  for (bool undeclared : {false, true}) {
    Answer fits{200, padded(bound)};
    fits.undeclaredLength = undeclared;
    answerOpenAi(fits);
    EXPECT_FALSE(list("k", std::nullopt, AiNoteProvider::openAi).failure) << "undeclared " << undeclared;
    Answer over{200, padded(bound + 1)};
    over.undeclaredLength = undeclared;
    answerOpenAi(over);
    EXPECT_EQ(list("k", std::nullopt, AiNoteProvider::openAi).failure, Failure::malformedResponse)
        << "undeclared " << undeclared;
  }
}

TEST_F(ModelDiscoveryTest, MoreThanTenThousandEntriesAreMalformed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10'000; ++i) ids.push_back("m" + std::to_string(i));
  answerOpenAi({200, FakeModelProvider::openAiModels(ids)});
  EXPECT_EQ(list("k", std::nullopt, AiNoteProvider::openAi).models.size(), 10'000u);
  ids.push_back("one-more");
  answerOpenAi({200, FakeModelProvider::openAiModels(ids)});
  EXPECT_EQ(list("k", std::nullopt, AiNoteProvider::openAi).failure, Failure::malformedResponse);
}

TEST_F(ModelDiscoveryTest, StatusesMapToFailures) {
  struct Row {
    int status;
    Failure failure;
  };
  for (const Row& row : {Row{401, Failure::authentication}, Row{403, Failure::forbidden}, Row{302, Failure::unavailable},
                         Row{429, Failure::unavailable}, Row{500, Failure::unavailable}}) {
    Answer answer{row.status, R"({"error":{"message":"provider-internal-detail"}})"};
    if (row.status == 302) answer.headers.emplace_back("Location", openAi_.rootUrl() + "/v1/models");
    answerOpenAi(answer);
    Listing listing = list("k", std::nullopt, AiNoteProvider::openAi);
    EXPECT_EQ(listing.failure, row.failure) << row.status;
    EXPECT_EQ(listing.message.find("provider-internal-detail"), std::string::npos);
  }
  EXPECT_EQ(openAi_.modelsRequests().size(), 5u) << "the redirect is not followed";
}

TEST_F(ModelDiscoveryTest, ASlowBodyOrARefusedConnectionIsNetwork) {
  Answer slow{200, FakeModelProvider::openAiModels({"m"})};
  slow.dripInterval = 100ms;
  answerOpenAi(slow);
  AiNoteModelDiscoveryLimits limits;
  limits.bodyTimeout = 500ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(list("k", std::nullopt, AiNoteProvider::openAi, limits).failure, Failure::network);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  std::string gone;
  {
    FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
    gone = provider.rootUrl();
  }
  EXPECT_EQ(list("k", gone + "/v1", AiNoteProvider::openAi).failure, Failure::network);
}

TEST_F(ModelDiscoveryTest, AClosedServiceFailsAsNetwork) {
  answerOpenAi({200, FakeModelProvider::openAiModels({"m"})});
  AiNoteModelDiscoveryService service(http_, {openAi_.rootUrl() + "/v1", anthropic_.rootUrl()});
  service.close();
  EXPECT_THROW(runTask(service.listModels("k", std::nullopt, AiNoteProvider::openAi)), AiNoteModelDiscoveryException);
  EXPECT_TRUE(openAi_.requestPaths().empty());
}

}  // namespace
}  // namespace qv::ai
