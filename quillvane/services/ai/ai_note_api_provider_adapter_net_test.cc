// The API-provider note back end against loopback providers of both
// protocols: what reaches the wire, the provider rules, the failure mapping,
// the streamed deltas and cancelling mid-answer.
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane_schema/sync/base64.h"
#include "testing/fakes/fake_model_provider.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using test::FakeModelProvider;
using Kind = AiNoteGenerationFailureKind;

using Script = FakeModelProvider::ChatScript;

Script answer(std::vector<std::string> deltas) {
  Script script;
  script.deltas = std::move(deltas);
  return script;
}

Script failure(int status, std::optional<std::string> code = std::nullopt, std::size_t bodyBytes = 0) {
  Script script;
  script.status = status;
  script.errorCode = std::move(code);
  script.errorBodyBytes = bodyBytes;
  return script;
}

struct Outcome {
  std::vector<std::string> deltas;
  std::optional<Kind> failure;
  std::string message;
};

class ApiProviderAdapterTest : public testing::Test {
 protected:
  ApiProviderAiNoteGenerationAdapter adapterFor(const FakeModelProvider& provider) {
    return ApiProviderAiNoteGenerationAdapter(http_, {provider.rootUrl() + "/v1", provider.rootUrl()});
  }
  static AiNoteGenerationConnection connection(AiNoteProvider provider, std::optional<std::string> key,
                                               std::optional<std::string> endpoint) {
    return {provider, "  note-model  ", std::move(key), std::move(endpoint), "profile-1"};
  }
  static Outcome run(AiNoteGenerationAdapter& adapter, const AiNoteGenerationRequest& request,
                     const AiNoteGenerationConnection& connection) {
    auto stream = adapter.generate(request, connection);
    return runTask([&]() -> Task<Outcome> {
      Outcome outcome;
      try {
        while (std::optional<std::string> delta = co_await stream->next()) outcome.deltas.push_back(*delta);
      } catch (const AiNoteGenerationException& failure) {
        outcome.failure = failure.kind();
        outcome.message = failure.what();
      }
      co_return outcome;
    }());
  }

  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  AiNoteGenerationRequest request_{"Write short notes.", "Reply with OK.", {}};
};

TEST_F(ApiProviderAdapterTest, OpenAiSendsSystemUserTextImagesModelAndBearerKey) {
  FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
  provider.script(answer({"O", "", "K"}));
  auto adapter = adapterFor(provider);
  const AiNoteGenerationRequest request("Write short notes.", "What happened?",
                                        {{std::string("\x89PNG-bytes", 10), "image/png"}, {"jpeg", "image/jpeg"}});
  Outcome outcome = run(adapter, request, connection(AiNoteProvider::openAi, " sk-secret ", std::nullopt));
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"O", "K"})) << "empty deltas are skipped";
  EXPECT_FALSE(outcome.failure);
  ASSERT_EQ(provider.chats().size(), 1u);
  const auto sent = provider.chats().front();
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.query, "") << "the key never travels in the URL";
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(sent.model(), "note-model");
  EXPECT_EQ(sent.system(), "Write short notes.");
  EXPECT_EQ(sent.text(), "What happened?");
  EXPECT_EQ(sent.body.value("stream", false), true);
  using Image = std::pair<std::string, std::string>;
  EXPECT_EQ(sent.images(), (std::vector<Image>{{"image/png", schema::base64Encode(std::string("\x89PNG-bytes", 10))},
                                               {"image/jpeg", schema::base64Encode("jpeg")}}));
}

TEST_F(ApiProviderAdapterTest, AnthropicSendsItsHeadersSystemTokenLimitAndBase64Images) {
  FakeModelProvider provider(FakeModelProvider::Protocol::anthropic);
  provider.script(answer({"Hel", "lo"}));
  auto adapter = adapterFor(provider);
  const AiNoteGenerationRequest request("Be brief.", "Summarise.", {{"gif", "image/gif"}});
  Outcome outcome = run(adapter, request, connection(AiNoteProvider::anthropic, "ak-secret", std::nullopt));
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_FALSE(outcome.failure);
  ASSERT_EQ(provider.chats().size(), 1u);
  const auto sent = provider.chats().front();
  EXPECT_EQ(sent.path, "/v1/messages");
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.header("x-api-key"), "ak-secret");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(sent.header("Authorization"));
  EXPECT_EQ(sent.system(), "Be brief.");
  EXPECT_EQ(sent.model(), "note-model");
  EXPECT_TRUE(sent.body.contains("max_tokens"));
  EXPECT_EQ(sent.images(), (std::vector<std::pair<std::string, std::string>>{{"image/gif", schema::base64Encode("gif")}}));
}

TEST_F(ApiProviderAdapterTest, EmptyBaseInstructionsSendNoSystemMessage) {
  for (auto protocol : {FakeModelProvider::Protocol::openAi, FakeModelProvider::Protocol::anthropic}) {
    FakeModelProvider provider(protocol);
    auto adapter = adapterFor(provider);
    const bool openAi = protocol == FakeModelProvider::Protocol::openAi;
    run(adapter, {"", "Reply with OK.", {}},
        connection(openAi ? AiNoteProvider::openAi : AiNoteProvider::anthropic, "key", std::nullopt));
    ASSERT_EQ(provider.chats().size(), 1u);
    EXPECT_FALSE(provider.chats().front().system()) << (openAi ? "openAi" : "anthropic");
    if (openAi) {
      EXPECT_EQ(provider.chats().front().body["messages"].size(), 1u);
    }
  }
}

TEST_F(ApiProviderAdapterTest, CompatibleWithoutKeyOnLoopbackHttpSendsNoAuthorization) {
  FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
  auto adapter = adapterFor(provider);
  Outcome outcome = run(adapter, request_, connection(AiNoteProvider::openAiCompatible, std::nullopt,
                                                      provider.rootUrl() + "/v1/"));
  EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"OK"}));
  ASSERT_EQ(provider.chats().size(), 1u);
  EXPECT_EQ(provider.chats().front().path, "/v1/chat/completions");
  EXPECT_FALSE(provider.chats().front().header("Authorization"));
}

TEST_F(ApiProviderAdapterTest, ProviderRulesFailBeforeAnythingIsSent) {
  FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
  auto adapter = adapterFor(provider);
  const std::string root = provider.rootUrl();
  struct Case {
    const char* name;
    AiNoteGenerationConnection connection;
    Kind kind;
  };
  const Case cases[] = {
      {"blank openAi key before the route check",
       connection(AiNoteProvider::openAi, "   ", root + "/v1/chat/completions"), Kind::invalidConfiguration},
      {"missing openAi key", connection(AiNoteProvider::openAi, std::nullopt, std::nullopt), Kind::invalidConfiguration},
      {"route endpoint", connection(AiNoteProvider::openAi, "key", root + "/v1/chat/completions"), Kind::invalidBaseUrl},
      {"route endpoint with a query", connection(AiNoteProvider::openAi, "key", root + "/v1/chat/completions?x=1"),
       Kind::invalidConfiguration},
      {"responses route with one slash", connection(AiNoteProvider::openAiCompatible, std::nullopt, root + "/v1/responses/"),
       Kind::invalidBaseUrl},
      {"anthropic with an endpoint", connection(AiNoteProvider::anthropic, "key", root), Kind::invalidConfiguration},
      {"anthropic without key", connection(AiNoteProvider::anthropic, " ", std::nullopt), Kind::invalidConfiguration},
      {"compatible without endpoint", connection(AiNoteProvider::openAiCompatible, "key", std::nullopt),
       Kind::invalidConfiguration},
      {"compatible over http to a name",
       connection(AiNoteProvider::openAiCompatible, "key", "http://localhost:" + root.substr(root.rfind(':') + 1)),
       Kind::invalidConfiguration},
      {"blank model", {AiNoteProvider::openAi, "  ", "key", std::nullopt, "p"}, Kind::invalidConfiguration},
      {"codex never here", connection(AiNoteProvider::codexSubscription, "key", std::nullopt), Kind::invalidConfiguration},
  };
  for (const Case& c : cases) {
    Outcome outcome = run(adapter, request_, c.connection);
    EXPECT_EQ(outcome.failure, c.kind) << c.name;
    EXPECT_TRUE(outcome.deltas.empty()) << c.name;
  }
  Outcome images = run(adapter, {"", "x", std::vector<AiNoteGenerationImage>(13, {"png", "image/png"})},
                       connection(AiNoteProvider::openAi, "key", std::nullopt));
  EXPECT_EQ(images.failure, Kind::invalidConfiguration) << "thirteen images";
  EXPECT_EQ(provider.chats().size(), 0u);
}

TEST_F(ApiProviderAdapterTest, NothingIsSentBeforeTheStreamIsRead) {
  FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
  auto adapter = adapterFor(provider);
  auto stream = adapter.generate(request_, connection(AiNoteProvider::openAi, "key", std::nullopt));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(provider.chats().size(), 0u);
  EXPECT_EQ(runTask(stream->next()), "OK");
}

TEST_F(ApiProviderAdapterTest, FailureStatusesMapToTheirKinds) {
  struct Row {
    FakeModelProvider::Protocol protocol;
    int status;
    std::optional<std::string> code;
    Kind kind;
  };
  using P = FakeModelProvider::Protocol;
  const Row rows[] = {
      {P::openAi, 401, std::nullopt, Kind::authentication}, {P::anthropic, 403, std::nullopt, Kind::authentication},
      {P::openAi, 402, std::nullopt, Kind::quota},          {P::anthropic, 429, std::nullopt, Kind::quota},
      {P::openAi, 404, std::nullopt, Kind::unavailable},    {P::openAi, 408, std::nullopt, Kind::network},
      {P::openAi, 409, std::nullopt, Kind::provider},       {P::anthropic, 400, std::nullopt, Kind::provider},
      {P::openAi, 500, std::nullopt, Kind::unavailable},    {P::anthropic, 503, std::nullopt, Kind::unavailable},
      {P::openAi, 400, "model_not_found", Kind::unavailable},
      // Only the OpenAI protocol has error codes.
      {P::anthropic, 400, "model_not_found", Kind::provider},
  };
  for (const Row& row : rows) {
    FakeModelProvider provider(row.protocol);
    provider.script(failure(row.status, row.code));
    auto adapter = adapterFor(provider);
    const bool openAi = row.protocol == P::openAi;
    Outcome outcome = run(adapter, request_, connection(openAi ? AiNoteProvider::openAi : AiNoteProvider::anthropic,
                                                        "key", std::nullopt));
    EXPECT_EQ(outcome.failure, row.kind) << row.status << " " << row.code.value_or("") << (openAi ? " openAi" : " anthropic");
    // The fixed sentence of the kind: no provider text, no status.
    EXPECT_EQ(outcome.message, aiNoteGenerationFailureMessage(row.kind));
  }
}

TEST_F(ApiProviderAdapterTest, ARefusedConnectionIsNetwork) {
  std::string root;
  {
    FakeModelProvider gone(FakeModelProvider::Protocol::openAi);
    root = gone.rootUrl();
  }
  ApiProviderAiNoteGenerationAdapter adapter(http_, {root + "/v1", root});
  EXPECT_EQ(run(adapter, request_, connection(AiNoteProvider::openAi, "key", std::nullopt)).failure, Kind::network);
}

TEST_F(ApiProviderAdapterTest, OversizeLinesAndErrorBodiesEndAsProvider) {
  {
    // An event line that never ends: the client gives up at its bound and leaves.
    FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
    Script endless = answer({"start"});
    endless.endlessLine = true;
    provider.script(endless);
    auto adapter = adapterFor(provider);
    Outcome outcome = run(adapter, request_, connection(AiNoteProvider::openAi, "key", std::nullopt));
    EXPECT_EQ(outcome.deltas, (std::vector<std::string>{"start"}));
    EXPECT_EQ(outcome.failure, Kind::provider);
    EXPECT_TRUE(provider.waitForDisconnect(10s));
  }
  {
    // A failure body past the bound hides even its status.
    FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
    provider.script(failure(401, std::nullopt, (std::size_t{1} << 20) + 1));
    auto adapter = adapterFor(provider);
    EXPECT_EQ(run(adapter, request_, connection(AiNoteProvider::openAi, "key", std::nullopt)).failure, Kind::provider);
  }
  {
    FakeModelProvider provider(FakeModelProvider::Protocol::openAi);
    provider.script(failure(401, std::nullopt, (std::size_t{1} << 20) - 16));
    auto adapter = adapterFor(provider);
    EXPECT_EQ(run(adapter, request_, connection(AiNoteProvider::openAi, "key", std::nullopt)).failure,
              Kind::authentication)
        << "a body within the bound keeps its status";
  }
}

TEST_F(ApiProviderAdapterTest, OnlyEmptyDeltasGiveAStreamWithoutDeltas) {
  for (auto protocol : {FakeModelProvider::Protocol::openAi, FakeModelProvider::Protocol::anthropic}) {
    FakeModelProvider provider(protocol);
    provider.script(answer({"", "", ""}));
    auto adapter = adapterFor(provider);
    const bool openAi = protocol == FakeModelProvider::Protocol::openAi;
    Outcome outcome = run(adapter, request_, connection(openAi ? AiNoteProvider::openAi : AiNoteProvider::anthropic,
                                                        "key", std::nullopt));
    EXPECT_TRUE(outcome.deltas.empty());
    EXPECT_FALSE(outcome.failure);
  }
}

TEST_F(ApiProviderAdapterTest, CancellingAfterTheFirstDeltaStopsDeltasAndLeavesTheExchange) {
  for (auto protocol : {FakeModelProvider::Protocol::openAi, FakeModelProvider::Protocol::anthropic}) {
    FakeModelProvider provider(protocol);
    Script slow = answer({"first", "second", "third"});
    slow.deltaInterval = 200ms;
    slow.stall = true;
    provider.script(slow);
    auto adapter = adapterFor(provider);
    const bool openAi = protocol == FakeModelProvider::Protocol::openAi;
    auto stream = adapter.generate(request_, connection(openAi ? AiNoteProvider::openAi : AiNoteProvider::anthropic,
                                                        "key", std::nullopt));
    EXPECT_EQ(runTask(stream->next()), "first");
    runTask(stream->cancel());
    EXPECT_EQ(runTask(stream->next()), std::nullopt) << "no delta after the cancel";
    EXPECT_TRUE(provider.waitForDisconnect(10s)) << "the provider sees the connection closed";
  }
}

TEST_F(ApiProviderAdapterTest, CancellingBeforeTheResponseHeadAbortsTheTransfer) {
  for (auto protocol : {FakeModelProvider::Protocol::openAi, FakeModelProvider::Protocol::anthropic}) {
    FakeModelProvider provider(protocol);
    Script late = answer({"late"});
    late.headDelay = 300ms;
    late.stall = true;
    provider.script(late);
    auto adapter = adapterFor(provider);
    const bool openAi = protocol == FakeModelProvider::Protocol::openAi;
    auto stream = adapter.generate(request_, connection(openAi ? AiNoteProvider::openAi : AiNoteProvider::anthropic,
                                                        "key", std::nullopt));
    bool finished = false;
    std::optional<std::string> first;
    std::optional<Kind> failed;
    auto read = [&]() -> Task<void> {
      try {
        first = co_await stream->next();
      } catch (const AiNoteGenerationException& failure) {
        failed = failure.kind();
      }
      finished = true;
    };
    auto cancelWhileWaiting = [&]() -> Task<void> {
      detach(read());
      // The request is at the provider, which has not answered yet.
      while (provider.chats().empty()) co_await sleepFor(5ms);
      EXPECT_FALSE(finished);
      co_await stream->cancel();
      while (!finished) co_await sleepFor(5ms);
    };
    runTask(cancelWhileWaiting());
    EXPECT_EQ(first, std::nullopt) << "no delta after the cancel";
    EXPECT_FALSE(failed) << "a cancel is no failure";
    EXPECT_EQ(runTask(stream->next()), std::nullopt) << "the stream stays ended";
    EXPECT_TRUE(provider.waitForDisconnect(10s)) << "the provider sees the connection closed";
  }
}

TEST_F(ApiProviderAdapterTest, ConfiguredHostsAreHttpsUnlessALiteralLoopbackAddress) {
  struct Case {
    const char* host;
    const char* url;
  };
  for (const Case& c : {Case{"api.example.invalid", "https://api.example.invalid"},
                        Case{"127.0.0.1:8080", "http://127.0.0.1:8080"}, Case{"127.9.9.9", "http://127.9.9.9"},
                        Case{"[::1]:81", "http://[::1]:81"}, Case{"localhost:8080", "https://localhost:8080"},
                        Case{"127.0.0.1.example.invalid", "https://127.0.0.1.example.invalid"}}) {
    EXPECT_EQ(aiProviderBaseUrl(c.host), c.url) << c.host;
  }
  EXPECT_EQ(apiProviderDefaultsFor({"api.example.invalid", "messages.example.invalid"}).openAiBaseUrl,
            "https://api.example.invalid/v1");

  // A connection without an endpoint reaches the configured host.
  FakeModelProvider provider(FakeModelProvider::Protocol::anthropic);
  const std::string hostAndPort = provider.rootUrl().substr(std::string("http://").size());
  ApiProviderAiNoteGenerationAdapter adapter(http_, apiProviderDefaultsFor({"api.example.invalid", hostAndPort}));
  EXPECT_EQ(run(adapter, request_, connection(AiNoteProvider::anthropic, "key", std::nullopt)).deltas,
            (std::vector<std::string>{"OK"}));
}

}  // namespace
}  // namespace qv::ai
