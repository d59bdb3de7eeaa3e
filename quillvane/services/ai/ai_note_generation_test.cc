#include "quillvane/services/ai/ai_note_generation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/ai/ai_note_context_title.h"
#include "quillvane/services/ai/ai_note_endpoint.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

AiNoteGenerationImage imageOf(std::size_t size, std::string type = "image/png") {
  return AiNoteGenerationImage(std::string(size, 'x'), std::move(type));
}

TEST(AiNoteContract, ImageValidationRefusesWhatNoAdapterMaySend) {
  struct Case {
    std::string name;
    std::vector<AiNoteGenerationImage> images;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"no image", {}, true},
      {"twelve images", std::vector<AiNoteGenerationImage>(12, imageOf(10)), true},
      {"thirteen images", std::vector<AiNoteGenerationImage>(13, imageOf(10)), false},
      {"empty image", {imageOf(0)}, false},
      {"exactly 10 MiB", {imageOf(10 * kMiB)}, true},
      {"10 MiB and one byte", {imageOf(10 * kMiB + 1)}, false},
      {"two of 10 MiB fill 20 MiB", {imageOf(10 * kMiB), imageOf(10 * kMiB)}, true},
      {"a third byte past 20 MiB", {imageOf(10 * kMiB), imageOf(10 * kMiB), imageOf(1)}, false},
      {"every accepted type",
       {imageOf(1, "image/png"), imageOf(1, "image/jpeg"), imageOf(1, "image/webp"), imageOf(1, "image/gif")},
       true},
      {"image/jpg is no type", {imageOf(1, "image/jpg")}, false},
      {"types are case-sensitive", {imageOf(1, "IMAGE/PNG")}, false},
      {"a bad image after good ones", {imageOf(1), imageOf(1, "text/plain")}, false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(validateAiNoteGenerationImages(c.images)) << c.name;
      continue;
    }
    try {
      validateAiNoteGenerationImages(c.images);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const AiNoteGenerationException& e) {
      EXPECT_EQ(e.kind(), AiNoteGenerationFailureKind::invalidConfiguration) << c.name;
      EXPECT_STREQ(e.what(), "The AI connection is not configured correctly.") << c.name;
    }
  }
}

TEST(AiNoteContract, EndpointRulesAllowHttpsAndLoopbackLiteralsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"https://gateway.internal:8443/openai/v1/", true},
      {"http://127.0.0.1:11434/v1", true},
      {"http://127.8.9.10/", true},
      {"http://[::1]:8080/v1", true},
      {"http://localhost:11434/v1", false},
      {"http://models.example.com/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://[::2]/v1", false},
      {"https://user:secret@api.example.com/v1", false},
      {"https://@api.example.com/v1", false},
      {"https://api.example.com/v1?key=1", false},
      {"https://api.example.com/v1?", false},
      {"https://api.example.com/v1#", false},
      {"https://api.example.com/v1#part", false},
      {"ftp://api.example.com/v1", false},
      {"https:///v1", false},
      {"/v1", false},
      {"api.example.com/v1", false},
  };
  for (const auto& [uri, valid] : cases) EXPECT_EQ(isValidAiNoteEndpoint(uri), valid) << uri;
}

TEST(AiNoteContract, RequestRouteIsTheApiPathLessOneTrailingSlash) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.com/v1/responses", true},
      {"https://api.example.com/v1/responses/", true},
      {"https://api.example.com/v1/responses//", false},
      {"https://api.example.com/v1/chat/completions", true},
      {"https://api.example.com/v1/chat/completions/", true},
      {"https://api.example.com/v1", false},
      {"https://api.example.com/v1/Responses", false},
      {"https://api.example.com/v1/myresponses", false},
      {"https://api.example.com/responses-archive", false},
  };
  for (const auto& [uri, route] : cases) EXPECT_EQ(isAiNoteOpenAiRequestRoute(uri), route) << uri;
}

TEST(AiNoteContract, ContextTitlesLoseTheFoldersOfTheirPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Editing /home/user/projects/site/index.html, then tests", "Editing index.html, then tests"},
      {"~/notes/todo.md - Editor", "todo.md - Editor"},
      {R"(Open C:\Users\me\report.docx.)", "Open report.docx."},
      {"Open D:/work/plan.xlsx; later", "Open plan.xlsx; later"},
      {R"(Share \\fileserver\team\budget.ods)", "Share budget.ods"},
      {R"(Mixed C:\Users/me\a.txt)", "Mixed a.txt"},
      {"Kept abc/def/ghi as it is", "Kept abc/def/ghi as it is"},
      {"See https://example.com/docs/page.html now", "See https://example.com/docs/page.html now"},
      {"See file:///etc/hosts/x now", "See file:///etc/hosts/x now"},
      {"Single /segment stays", "Single /segment stays"},
      {"Trailing /usr/local/ stays", "Trailing local/ stays"},
      {"Dot only /a/b/. stays", "Dot only /a/b/. stays"},
      {"In (/srv/app/main.cc) brackets", "In (main.cc) brackets"},
      {"Quoted “/srv/app/main.cc” here", "Quoted “main.cc” here"},
      {"Two /a/b.txt and /c/d.txt", "Two b.txt and d.txt"},
      {"Ünïcode /home/ünï/文件.txt", "Ünïcode 文件.txt"},
      {"Number 2/3/4 kept", "Number 2/3/4 kept"},
      {"", ""},
  };
  for (const auto& [title, cleaned] : cases) EXPECT_EQ(cleanAiNoteContextTitle(title), cleaned) << title;
}

TEST(AiNoteContract, TextFormsLeaveOutPromptPicturesKeyAndEndpoint) {
  const AiNoteGenerationRequest request("system secret", "prompt secret", {imageOf(3, "image/jpeg")});
  const AiNoteGenerationConnection connection{AiNoteProvider::openAiCompatible, "model-x", "sk-secret",
                                              "https://private.example.com/v1", "p_profile"};
  EXPECT_EQ(request.toString(), "AiNoteGenerationRequest(text omitted)");
  EXPECT_EQ(request.images().front().toString(), "AiNoteGenerationImage(mimeType: image/jpeg, bytes omitted)");
  EXPECT_EQ(connection.toString(), "AiNoteGenerationConnection(provider: AiNoteProvider.openAiCompatible, model: model-x)");
}

TEST(AiNoteContract, RouterForwardsByProviderAndRefusesAMissingOneBeforeAnyStream) {
  auto api = std::make_shared<test::ScriptedAiNoteAdapter>();
  api->answerWith({"Hello", " there"});
  AiNoteGenerationAdapterRouter router({{AiNoteProvider::openAi, api}, {AiNoteProvider::anthropic, api}});
  const AiNoteGenerationRequest request("", "prompt", {});

  std::unique_ptr<AiNoteGenerationStream> stream =
      router.generate(request, AiNoteGenerationConnection{AiNoteProvider::anthropic, "m", "k", {}, "p"});
  EXPECT_TRUE(api->sent().empty()) << "nothing is sent before the stream is read";
  EXPECT_EQ(runTask(stream->next()), "Hello");
  EXPECT_EQ(runTask(stream->next()), " there");
  EXPECT_EQ(runTask(stream->next()), std::nullopt);
  ASSERT_EQ(api->sent().size(), 1u);
  EXPECT_EQ(api->sent().front().connection.provider, AiNoteProvider::anthropic);

  try {
    router.generate(request, AiNoteGenerationConnection{AiNoteProvider::codexSubscription, "m", {}, {}, "p"});
    ADD_FAILURE() << "no adapter serves codexSubscription";
  } catch (const AiNoteGenerationException& e) {
    EXPECT_EQ(e.kind(), AiNoteGenerationFailureKind::invalidConfiguration);
  }
}

TEST(AiNoteContract, CancellationCompletesItsWaitOnceAndEndsRacedWaits) {
  AiNoteGenerationCancellation cancellation;
  int woken = 0;
  auto waiter = [](AiNoteGenerationCancellation c, int* count) -> Task<void> {
    co_await c.whenCancelled();
    ++*count;
  };
  auto later = [](AiNoteGenerationCancellation c) -> Task<void> {
    co_await sleepFor(std::chrono::milliseconds(5));
    c.cancel();
    c.cancel();
  };
  auto slow = []() -> Task<int> {
    co_await sleepFor(std::chrono::seconds(30));
    co_return 1;
  };
  std::vector<Task<void>> both;
  both.push_back(waiter(cancellation, &woken));
  both.push_back(later(cancellation));
  runTask(whenAll(std::move(both)));
  EXPECT_TRUE(cancellation.isCancelled());
  EXPECT_EQ(woken, 1);
  EXPECT_THROW(runTask(unlessCancelled(slow(), cancellation)), AiNoteGenerationCancelledException);

  AiNoteGenerationCancellation fresh;
  auto quick = []() -> Task<int> { co_return 7; };
  EXPECT_EQ(runTask(unlessCancelled(quick(), fresh)), 7);
}

}  // namespace
}  // namespace qv::ai
