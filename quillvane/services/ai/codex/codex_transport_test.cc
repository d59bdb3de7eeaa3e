#include "quillvane/services/ai/codex/codex_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/process_test_support.h"
#include "quillvane/services/ai/codex/testing/codex_test_session.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Kind = AiNoteGenerationFailureKind;

std::shared_ptr<ProcessCodexAppServerSession> startSession(const qv::test::InstalledFakeCodex& fake,
                                                           CodexSessionTimings timings = {}) {
  return ai::test::startFakeSession(fake, timings);
}

TEST(CodexTransport, RepliesMatchByIdAndKeepOnlyObjectResults) {
  qv::test::InstalledFakeCodex fake(Json{{"methods",
                                  {{"number", {{"result", 5}}},
                                   {"object",
                                    {{"lines", {R"({"id":{id},"error":null,"result":{"x":1}})"}},
                                     {"silent", true}}}}}});
  auto session = startSession(fake);
  EXPECT_EQ(runTask(session->request("number", Json::object())), Json::object());
  EXPECT_EQ(runTask(session->request("object", {{"p", true}})), (Json{{"x", 1}}));
  runTask(session->close());
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].dump(), R"({"id":1,"method":"number","params":{}})");
  EXPECT_EQ(received[1].dump(), R"({"id":2,"method":"object","params":{"p":true}})");
}

TEST(CodexTransport, LineEndingsOfAllThreeKindsSplitLines) {
  for (const char* ending : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(ending)));
    qv::test::InstalledFakeCodex fake(Json{{"ending", ending},
                                   {"methods", {{"ping", {{"lines", {R"({"method":"before"})"}}, {"result", {{"ok", 1}}}}}}}});
    auto session = startSession(fake);
    int seen = 0;
    session->listen({[&](const Json&) { ++seen; }, {}});
    EXPECT_EQ(runTask(session->request("ping", Json::object())), (Json{{"ok", 1}}));
    EXPECT_EQ(seen, 1);
    runTask(session->close());
  }
}

TEST(CodexTransport, ServerRequestsAreRefusedWithTheirIdAndNotificationsPublishedWhole) {
  qv::test::InstalledFakeCodex fake(Json{{"methods",
                                  {{"talk",
                                    {{"lines",
                                      {R"({"id":"s-1","method":"item/approve","params":{}})",
                                       R"({"id":{id},"method":"item/approve"})", "   ",
                                       R"({"method":"note/one","params":{"a":1}})",
                                       R"({"method":"note/two","id":null})", R"({"other":1})"}},
                                     {"result", Json::object()}}},
                                   {"ping", {{"result", Json::object()}}}}}});
  auto session = startSession(fake);
  std::vector<Json> notes;
  session->listen({[&](const Json& note) { notes.push_back(note); }, {}});
  runTask(session->request("talk", Json::object()));
  // The refusals were written before this request, so the server has them.
  runTask(session->request("ping", Json::object()));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].dump(), R"({"method":"note/one","params":{"a":1}})");
  EXPECT_EQ(notes[1].dump(), R"({"method":"note/two","id":null})");
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1].dump(), R"({"error":{"code":-32601,"message":"Unsupported request."},"id":"s-1"})");
  EXPECT_EQ(received[2].dump(), R"({"error":{"code":-32601,"message":"Unsupported request."},"id":1})");
  runTask(session->close());
}

TEST(CodexTransport, BrokenChannelFailsPendingAndLaterRequests) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"array line", {{"lines", {"[1,2]"}}, {"silent", true}}},
      {"not json", {{"lines", {"hello"}}, {"silent", true}}},
      {"non-integer error code", {{"lines", {R"({"id":{id},"error":{"code":"x"}})"}}, {"silent", true}}},
      {"invalid utf-8", {{"lines", {"<invalid-utf8>"}}, {"silent", true}}},
      {"line over 16 MiB", {{"lines", {"<huge>"}}, {"silent", true}}},
      {"exit", {{"exit", 3}}},
      {"crash", {{"crash", true}}},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    qv::test::InstalledFakeCodex fake(Json{{"methods", {{"go", action}}}});
    auto session = startSession(fake);
    bool done = false;
    session->listen({{}, [&] { done = true; }});
    EXPECT_EQ(test::failureKindOf(session->request("go", Json::object())), Kind::runtimeUnavailable);
    EXPECT_EQ(test::failureKindOf(session->request("go", Json::object())), Kind::runtimeUnavailable);
    runTask(session->close());
    EXPECT_TRUE(done);
    EXPECT_TRUE(qv::test::processEndsWithin(session->pid(), 0ms));
  }
}

TEST(CodexTransport, UnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  qv::test::InstalledFakeCodex fake(Json{{"methods", {{"slow", {{"silent", true}}},
                                              {"ping", {{"lines", {R"({"id":1,"result":{"late":1}})"}},
                                                        {"result", {{"pong", 1}}}}}}}});
  auto session = startSession(fake, {.request = 200ms});
  EXPECT_EQ(test::failureKindOf(session->request("slow", Json::object())), Kind::network);
  // The late reply to id 1 comes first and must not answer id 2.
  EXPECT_EQ(runTask(session->request("ping", Json::object())), (Json{{"pong", 1}}));
  runTask(session->close());
}

TEST(CodexTransport, ErrorReplyBecomesRpcFailureWithItsKind) {
  qv::test::InstalledFakeCodex fake(Json
      {{"methods",
        {{"fail",
          {{"error",
            {{"code", -32000},
             {"message", "stream"},
             {"data", {{"codexErrorInfo", {{"responseStreamDisconnected", {{"httpStatusCode", 502}}}}}}}}}}}}}});
  auto session = startSession(fake);
  try {
    runTask(session->request("fail", Json::object()));
    ADD_FAILURE() << "no failure";
  } catch (const CodexRpcFailure& failure) {
    EXPECT_EQ(failure.code(), -32000);
    EXPECT_EQ(failure.asGenerationException().kind(), Kind::unavailable);
  }
  // An error reply leaves the session usable.
  EXPECT_EQ(runTask(session->request("initialize", Json::object())).count("codexHome"), 1u);
  runTask(session->close());
}

TEST(CodexTransport, ErrorKindTable) {
  struct Row {
    const char* error;
    std::optional<Kind> kind;
  };
  const Row rows[] = {
      {R"({"code":1,"message":"x","data":{"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":502}}}})",
       Kind::unavailable},
      {R"({"code":1,"data":{"codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":429}}}})", Kind::quota},
      {R"({"code":1,"data":{"codexErrorInfo":{"other":{},"httpStatusCode":401}}})", Kind::authentication},
      {R"({"data":{"codexErrorInfo":{"x":{"httpStatusCode":404}}}})", Kind::unavailable},
      {R"({"data":{"codexErrorInfo":{"x":{"httpStatusCode":408}}}})", Kind::network},
      {R"({"data":{"codexErrorInfo":{"x":{"httpStatusCode":418}}}})", std::nullopt},
      {R"({"code":-32601,"message":"nope"})", Kind::runtimeUnsupported},
      {R"({"code":-32601,"data":{"codexErrorInfo":"badRequest"}})", Kind::invalidConfiguration},
      {R"({"message":"The Secret SERVICE is locked","data":{"codexErrorInfo":"unauthorized"}})",
       Kind::secureStorageUnavailable},
      {R"({"message":"no keyring"})", Kind::secureStorageUnavailable},
      {R"({"data":{"codexErrorInfo":"usageLimitExceeded"}})", Kind::quota},
      {R"({"data":{"codexErrorInfo":"Unauthorized"}})", Kind::authentication},
      {R"({"data":{"codexErrorInfo":"HttpConnectionFailed"}})", Kind::network},
      {R"({"data":{"codexErrorInfo":"contextWindowExceeded"}})", Kind::unavailable},
      {R"({"data":{"codexErrorInfo":"ContextWindowExceeded"}})", std::nullopt},
      {R"({"data":{"codexErrorInfo":"badrequest"}})", std::nullopt},
      {R"({"data":{"codexErrorInfo":{}}})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    const auto failure = CodexRpcFailure::fromJson(Json::parse(row.error));
    EXPECT_EQ(failure.kind(), row.kind);
    EXPECT_EQ(failure.asGenerationException().kind(), row.kind.value_or(Kind::provider));
  }
  EXPECT_THROW(CodexRpcFailure::fromJson(Json::parse(R"({"code":1.5})")), std::invalid_argument);
}

TEST(CodexTransport, CloseIsSharedAndKillsAChildThatIgnoresSigterm) {
  qv::test::InstalledFakeCodex fake(Json{{"ignore_sigterm", true}, {"methods", {{"ping", {{"result", Json::object()}}}}}});
  auto session = startSession(fake);
  runTask(session->request("ping", Json::object()));
  bool done = false;
  session->listen({{}, [&] { done = true; }});
  const auto started = std::chrono::steady_clock::now();
  auto first = session->close();
  auto second = session->close();
  runTask(std::move(second));
  runTask(std::move(first));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(done);
  EXPECT_TRUE(qv::test::processEndsWithin(session->pid(), 0ms));
  EXPECT_EQ(test::failureKindOf(session->request("ping", Json::object())), Kind::runtimeUnavailable);
  // A listener added after the end is told at once.
  bool late = false;
  session->listen({{}, [&] { late = true; }});
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace qv::ai
