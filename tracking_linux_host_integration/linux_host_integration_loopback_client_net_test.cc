// The client against the fake service over real loopback TCP: every way a
// connection ends, the requests and their local answers, the event stream.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/time/iso8601.h"
#include "testing/fakes/host_integration/fake_host_integration_service.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"
#include "tracking_linux_host_integration/loopback_screenshot_grabber.h"

namespace qv::tracking {
namespace {

using std::chrono::milliseconds;
using testing::FakeHostIntegrationScript;
using testing::FakeHostIntegrationService;
using testing::FakeServerProof;
using Fake = FakeHostIntegrationService;

// Waits on the loop until `condition` holds; fails the wait after 20 s.
Task<void> until(std::function<bool()> condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) co_await sleepFor(milliseconds(10));
  if (!condition()) throw std::runtime_error("the condition never held");
}

// What a listener of the event stream saw.
struct Seen {
  std::vector<LinuxHostIntegrationEvent> events;
  std::optional<std::string> error;
  bool done = false;
};

std::optional<std::string> errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const StateError& state) {
    return state.what();
  } catch (...) {
    return "not a StateError";
  }
}

LoopbackStreamSubscription record(LinuxHostIntegrationLoopbackClient& client, std::shared_ptr<Seen> seen) {
  LoopbackStreamListener<LinuxHostIntegrationEvent> listener;
  listener.onEvent = [seen](const LinuxHostIntegrationEvent& event) { seen->events.push_back(event); };
  listener.onError = [seen](std::exception_ptr error) { seen->error = errorText(error); };
  listener.onDone = [seen] { seen->done = true; };
  return client.sequencedEvents()->listen(std::move(listener));
}

// Conditions are built before the wait (see ARCHITECTURE.md on GCC 12).
Task<void> untilDone(std::shared_ptr<Seen> seen) {
  std::function<bool()> done = [seen] { return seen->done; };
  co_await until(std::move(done));
}

Task<void> untilLogged(const Fake& fake, std::string type, std::size_t count) {
  std::function<bool()> logged = [&fake, type, count] { return fake.requestCount(type) >= count; };
  co_await until(std::move(logged));
}

// A health round trip: whatever the service sent before its answer has
// been read by then.
Task<CaptureAgentControlAck> afterARoundTrip(LinuxHostIntegrationLoopbackClient& client) {
  CaptureAgentControlAck ack = co_await client.healthProbe();
  co_return ack;
}

class LoopbackClientNetTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fake> start(FakeHostIntegrationScript script = {}) {
    return std::make_unique<Fake>(token, std::move(script));
  }

  std::unique_ptr<LinuxHostIntegrationLoopbackClient> clientOf(const Fake& fake,
                                                               Duration requestTimeout = std::chrono::seconds(6),
                                                               Duration connectTimeout = std::chrono::seconds(3)) {
    LinuxHostIntegrationLoopbackClient::Options options;
    options.port = fake.port();
    options.tokenFile = token;
    options.requestTimeout = requestTimeout;
    options.connectTimeout = connectTimeout;
    return std::make_unique<LinuxHostIntegrationLoopbackClient>(std::move(options));
  }

  // The reason the connection ended after a successful handshake.
  std::optional<std::string> streamEndOf(LinuxHostIntegrationLoopbackClient& client, Seen& out) {
    auto seen = std::make_shared<Seen>();
    LoopbackStreamSubscription subscription = record(client, seen);
    const LinuxHostIntegrationHandshake handshake = runTask(client.connect());
    EXPECT_EQ(handshake.failure, std::nullopt);
    runTask(untilDone(seen));
    out = *seen;
    return seen->error;
  }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
};

TEST_F(LoopbackClientNetTest, AuthenticatesAndAnswersHealth) {
  auto fake = start();
  auto client = clientOf(*fake);
  EXPECT_EQ(client->endpoint(), "127.0.0.1:" + std::to_string(fake->port()));
  const LinuxHostIntegrationHandshake handshake = runTask(client->connect());
  ASSERT_EQ(handshake.failure, std::nullopt);
  EXPECT_TRUE(handshake.isProtocolCompatible());
  EXPECT_EQ(handshake.hello->desktopFamily, DesktopFamily::gnome);
  EXPECT_EQ(fake->clientProofValid(), true);
  const CaptureAgentControlAck ack = runTask(client->healthProbe());
  EXPECT_TRUE(ack.accepted);
  EXPECT_EQ(ack.health, CaptureAgentHealthState::healthy);
  const std::vector<testing::FakeJson> log = fake->requestLog();
  ASSERT_EQ(log.size(), 2u);
  const std::string requestId = log[1]["requestId"];
  EXPECT_EQ(requestId.rfind("health-", 0), 0u) << requestId;
  EXPECT_EQ(requestId.substr(requestId.rfind('-')), "-1");
  EXPECT_EQ(ack.requestId, requestId);
}

TEST_F(LoopbackClientNetTest, ConcurrentConnectsShareOneHandshake) {
  auto fake = start();
  auto client = clientOf(*fake);
  std::vector<Task<LinuxHostIntegrationHandshake>> connects;
  for (int i = 0; i < 3; ++i) connects.push_back(client->connect());
  for (const LinuxHostIntegrationHandshake& handshake : runTask(whenAll(std::move(connects)))) {
    EXPECT_EQ(handshake.failure, std::nullopt);
  }
  EXPECT_EQ(runTask(client->connect()).hello->agentId, "fake-host-integration");
  EXPECT_EQ(fake->connectionsAccepted(), 1u);
}

TEST_F(LoopbackClientNetTest, HandshakeFaultsEndTheConnectionWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(FakeHostIntegrationScript&)> script;
    std::string failure;
  };
  const std::string nonce31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";
  const std::string nonce33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  const Case cases[] = {
      {"event first",
       [](auto& s) { s.framesBeforeChallenge = {Fake::event(1, testing::FakeJson::object())}; },
       "loopback message violated authentication state"},
      {"second challenge", [](auto& s) { s.secondChallenge = true; }, "invalid loopback challenge"},
      {"wire version 2", [](auto& s) { s.wireVersion = 2; }, "invalid loopback challenge"},
      {"31-byte nonce", [&](auto& s) { s.serverNonce = nonce31; }, "invalid server nonce"},
      {"33-byte nonce", [&](auto& s) { s.serverNonce = nonce33; }, "invalid server nonce"},
      {"standard alphabet", [](auto& s) { s.serverNonce = "+/ECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"; },
       "invalid server nonce"},
      {"not base64", [](auto& s) { s.serverNonce = "not a nonce at all!"; }, "invalid server nonce"},
      {"upper-case proof", [](auto& s) { s.serverProof = FakeServerProof::upperCase; },
       "helper authentication failed"},
      {"short proof", [](auto& s) { s.serverProof = FakeServerProof::oneShort; }, "helper authentication failed"},
      {"wrong proof", [](auto& s) { s.serverProof = FakeServerProof::wrong; }, "helper authentication failed"},
      {"hello without health",
       [](auto& s) {
         testing::FakeJson hello = Fake::defaultHello();
         hello.erase("health");
         s.hello = hello;
       },
       "malformed helper hello"},
      {"payload on challenge",
       [](auto& s) {
         s.sendChallenge = false;
         s.framesBeforeChallenge = {Fake::frame({{"type", "challenge"}, {"wireVersion", 1}}, "xx")};
       },
       "unexpected loopback binary payload"},
  };
  for (const Case& c : cases) {
    FakeHostIntegrationScript script;
    c.script(script);
    auto fake = start(script);
    auto client = clientOf(*fake);
    EXPECT_EQ(runTask(client->connect()).failure, c.failure) << c.what;
    EXPECT_EQ(runTask(client->healthProbe()).message, c.failure) << c.what;
  }
}

TEST_F(LoopbackClientNetTest, AnUnpaddedNonceIsUsedAsSentInTheProof) {
  FakeHostIntegrationScript script;
  script.serverNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  auto fake = start(script);
  auto client = clientOf(*fake);
  EXPECT_EQ(runTask(client->connect()).failure, std::nullopt);
  EXPECT_EQ(fake->clientProofValid(), true);
}

TEST_F(LoopbackClientNetTest, AServiceThatRefusesTheClientsProofLeavesTheStreamClosed) {
  auto fake = start();
  std::ofstream(token, std::ios::trunc) << std::string(64, 'a');
  auto client = clientOf(*fake);
  EXPECT_EQ(runTask(client->connect()).failure, "loopback stream closed");
  EXPECT_EQ(fake->clientProofValid(), false);
}

TEST_F(LoopbackClientNetTest, FaultsAfterAuthenticationEndTheEventStream) {
  using testing::FakeJson;
  struct Case {
    const char* what;
    std::vector<std::string> frames;
    std::vector<std::int64_t> delivered;
    std::string reason;
  };
  const FakeJson payload = {{"kind", "focus"}};
  const Case cases[] = {
      {"challenge", {Fake::frame({{"type", "challenge"}, {"wireVersion", 1}, {"serverNonce", "x"}})}, {},
       "loopback message violated authentication state"},
      {"authenticated again", {Fake::frame({{"type", "authenticated"}, {"proof", "x"}})}, {},
       "loopback message violated authentication state"},
      {"65,537 JSON bytes", {Fake::header(65537, 0)}, {}, "loopback frame exceeded bounds"},
      {"0 JSON bytes", {Fake::header(0, 0)}, {}, "loopback frame exceeded bounds"},
      {"5 after 3", {Fake::event(3, payload), Fake::event(5, payload)}, {3}, "loopback event sequence gap"},
      {"\"7\" after 6 then 9", {Fake::event(6, payload), Fake::event("7", payload), Fake::event(9, payload)}, {6, 7},
       "loopback event sequence gap"},
      {"sequence 0", {Fake::event(0, payload)}, {}, "loopback event sequence gap"},
      {"no payload", {Fake::frame({{"type", "event"}, {"sequence", 1}})}, {}, "loopback event sequence gap"},
      {"payload text", {Fake::event(1, "focus")}, {}, "loopback event sequence gap"},
      {"sequence 2.5", {Fake::event(1, payload), Fake::event(2.5, payload)}, {1}, "loopback event sequence gap"},
      {"payload on controlAck", {Fake::frame({{"type", "controlAck"}, {"requestId", "x"}}, "\x01\x02")}, {},
       "unexpected loopback binary payload"},
      {"unknown type", {Fake::frame({{"type", "hello"}})}, {}, "unsupported loopback message"},
      {"not an object", {Fake::frame(FakeJson::array({1}))}, {}, "malformed loopback metadata"},
      {"peer closes", {}, {}, "loopback stream closed"},
  };
  for (const Case& c : cases) {
    FakeHostIntegrationScript script;
    script.framesAfterAuthenticated = c.frames;
    script.closeAfterAuthenticatedFrames = c.frames.empty();
    auto fake = start(script);
    auto client = clientOf(*fake);
    Seen seen;
    EXPECT_EQ(streamEndOf(*client, seen), c.reason) << c.what;
    std::vector<std::int64_t> sequences;
    for (const LinuxHostIntegrationEvent& event : seen.events) sequences.push_back(event.sequence);
    EXPECT_EQ(sequences, c.delivered) << c.what;
    const CaptureAgentControlAck after = runTask(client->healthProbe());
    EXPECT_FALSE(after.accepted);
    EXPECT_EQ(after.message, "loopback connection is closed") << c.what;
  }
}

TEST_F(LoopbackClientNetTest, EventsBeforeAListenerAreKeptWithinABound) {
  const testing::FakeJson payload = {{"kind", "focus"}};
  FakeHostIntegrationScript kept;
  for (int sequence = 1; sequence <= 3; ++sequence) kept.framesAfterAuthenticated.push_back(Fake::event(sequence, payload));
  auto fake = start(kept);
  auto client = clientOf(*fake);
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  EXPECT_TRUE(runTask(afterARoundTrip(*client)).accepted);
  std::vector<Json> payloads;
  LoopbackStreamListener<Json> listener;
  listener.onEvent = [&](const Json& event) { payloads.push_back(event); };
  LoopbackStreamSubscription subscription = client->events().listen(std::move(listener));
  EXPECT_EQ(payloads, std::vector<Json>(3, Json{{"kind", "focus"}}));
  EXPECT_THROW((void)client->sequencedEvents()->listen({}), StateError);

  FakeHostIntegrationScript flood;
  for (int sequence = 1; sequence <= 1100; ++sequence) flood.framesAfterAuthenticated.push_back(Fake::event(sequence, payload));
  auto flooding = start(flood);
  auto unheard = clientOf(*flooding);
  ASSERT_EQ(runTask(unheard->connect()).failure, std::nullopt);
  runTask(until([&] { return flooding->connectionEnded(); }));
  Seen seen;
  EXPECT_EQ(streamEndOf(*unheard, seen), "loopback input exceeded bounds");
  ASSERT_EQ(seen.events.size(), 1024u);
  EXPECT_EQ(seen.events.back().sequence, 1024);
}

// Once `count` requests of `type` reached the fake, makes `request` (a task
// is lazy: nothing is sent before), then lets the held answers go.
template <class T>
Task<T> onceLoggedThenRelease(Fake& fake, std::string type, std::size_t count, Task<T> request) {
  co_await untilLogged(fake, std::move(type), count);
  T answer = co_await std::move(request);
  fake.releaseHeldReplies();
  co_return answer;
}

TEST_F(LoopbackClientNetTest, TheNinthConcurrentRequestIsRefusedUnsent) {
  FakeHostIntegrationScript script;
  script.holdReplies = true;
  auto fake = start(script);
  auto client = clientOf(*fake);
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  std::vector<Task<CaptureAgentControlAck>> probes;
  for (int i = 0; i < 8; ++i) probes.push_back(client->healthProbe());
  probes.push_back(onceLoggedThenRelease(*fake, "health", 8, client->healthProbe()));
  const std::vector<CaptureAgentControlAck> acks = runTask(whenAll(std::move(probes)));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(acks[i].accepted) << i;
  EXPECT_FALSE(acks[8].accepted);
  EXPECT_EQ(acks[8].health, CaptureAgentHealthState::degraded);
  EXPECT_EQ(acks[8].message, "invalid or duplicate request id");
  EXPECT_EQ(fake->requestCount("health"), 8u);
}

TEST_F(LoopbackClientNetTest, ALateReplyIsDroppedAndTheConnectionGoesOn) {
  FakeHostIntegrationScript script;
  script.holdReplies = true;
  auto fake = start(script);
  auto client = clientOf(*fake, milliseconds(300));
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  const CaptureAgentControlAck late = runTask(client->healthProbe());
  EXPECT_EQ(late.message, "loopback request timed out");
  fake->setHoldingReplies(false);
  fake->releaseHeldReplies();
  const CaptureAgentControlAck next = runTask(client->healthProbe());
  EXPECT_TRUE(next.accepted);
  EXPECT_EQ(next.requestId, fake->requestLog().back()["requestId"]);
}

Task<CaptureAgentControlAck> closeOnceLogged(Fake& fake) {
  co_await untilLogged(fake, "health", 2);
  fake.closeConnection();
  co_return CaptureAgentControlAck{};
}

TEST_F(LoopbackClientNetTest, APeerThatClosesAnswersPendingRequestsAndEndsTheStream) {
  FakeHostIntegrationScript script;
  script.holdReplies = true;
  auto fake = start(script);
  auto client = clientOf(*fake);
  auto seen = std::make_shared<Seen>();
  LoopbackStreamSubscription subscription = record(*client, seen);
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  std::vector<Task<CaptureAgentControlAck>> probes;
  probes.push_back(client->healthProbe());
  probes.push_back(client->healthProbe());
  probes.push_back(closeOnceLogged(*fake));
  const std::vector<CaptureAgentControlAck> acks = runTask(whenAll(std::move(probes)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(acks[i].accepted);
    EXPECT_EQ(acks[i].message, "loopback stream closed");
  }
  runTask(untilDone(seen));
  EXPECT_EQ(seen->error, "loopback stream closed");
  const CaptureAgentControlAck later = runTask(client->healthProbe());
  EXPECT_EQ(later.health, CaptureAgentHealthState::degraded);
  EXPECT_EQ(later.message, "loopback connection is closed");
  // The handshake stays what it was; only the requests see the end.
  EXPECT_EQ(runTask(client->connect()).failure, std::nullopt);
}

TEST_F(LoopbackClientNetTest, CapturesAreCheckedSentAndRefusedAsTheRulesSay) {
  using Reason = ScreenshotUnavailableReason;
  auto fake = start();
  auto client = std::shared_ptr<LinuxHostIntegrationLoopbackClient>(clientOf(*fake));
  LinuxHostIntegrationLoopbackScreenshotGrabber grabber(client);
  for (const char* key : {"", "/abs", "a//b", "a/./b", "a/../b", "a\\b", "a/"}) {
    EXPECT_EQ(runTask(grabber.capture(key, "window-1")).unavailableReason, Reason::captureDenied) << key;
  }
  EXPECT_EQ(runTask(grabber.capture("day/2024/abc", "")).unavailableReason, Reason::windowGone);
  EXPECT_EQ(fake->requestCount("capture"), 0u);

  const ScreenshotResult captured = runTask(grabber.capture("day/2024/abc", "window-1"));
  ASSERT_TRUE(captured.isCaptured());
  EXPECT_EQ(captured.reference->capturedAt, parseIso8601("2026-03-01T08:00:00Z"));
  EXPECT_EQ(captured.reference->width, 640);
  EXPECT_EQ(captured.bytes, Fake::jpegBytes());
  const testing::FakeJson sent = fake->requestLog().back();
  EXPECT_EQ(sent.dump(), R"({"type":"capture","requestId":"day/2024/abc","windowUuid":"window-1"})");
  EXPECT_EQ(runTask(grabber.capture(std::string(257, 'k'), "window-1")).unavailableReason, Reason::helperFailure);
  EXPECT_EQ(fake->requestCount("capture"), 1u);
  grabber.dispose();
  EXPECT_TRUE(runTask(client->healthProbe()).accepted);
}

TEST_F(LoopbackClientNetTest, TheServicesScreenshotAnswersMapToTheirOutcomes) {
  using Reason = ScreenshotUnavailableReason;
  using testing::FakeJson;
  FakeHostIntegrationScript script;
  script.answer = [](const FakeJson& request) -> std::optional<testing::FakeHostIntegrationReply> {
    const std::string key = request.value("requestId", "");
    FakeJson result = {{"reqId", key}, {"status", "captured"}, {"capturedAt", "2026-03-01T09:00:00Z"},
                       {"windowUuid", "window-1"}, {"width", 640}, {"height", 480}, {"encoding", "jpeg"}};
    std::string payload = Fake::jpegBytes();
    if (key == "other-window") result["windowUuid"] = "window-2";
    if (key == "other-req") result["reqId"] = "elsewhere";
    if (key == "limited" || key == "limited-with-bytes") result = {{"reqId", key}, {"status", "failed"}, {"reason", "rate_limited"}};
    if (key == "limited") payload.clear();
    if (key == "melted") result = {{"reqId", key}, {"status", "failed"}, {"reason", "melted"}}, payload.clear();
    return testing::FakeHostIntegrationReply{{{"type", "screenshot"}, {"requestId", key}, {"result", result}}, payload};
  };
  auto fake = start(script);
  auto client = clientOf(*fake);
  const std::pair<const char*, Reason> cases[] = {{"other-window", Reason::windowGone},
                                                  {"other-req", Reason::helperFailure},
                                                  {"limited", Reason::rateLimited},
                                                  {"limited-with-bytes", Reason::helperFailure},
                                                  {"melted", Reason::unknown}};
  for (const auto& [key, reason] : cases) {
    EXPECT_EQ(runTask(client->captureActiveWindow(key, "window-1")).unavailableReason, reason) << key;
  }
}

TEST_F(LoopbackClientNetTest, ASecondCaptureOfAnOutstandingKeyIsRefusedUnsent) {
  FakeHostIntegrationScript script;
  script.holdReplies = true;
  auto fake = start(script);
  auto client = clientOf(*fake);
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  std::vector<Task<ScreenshotResult>> captures;
  captures.push_back(client->captureActiveWindow("day/2024/abc", "window-1"));
  captures.push_back(
      onceLoggedThenRelease(*fake, "capture", 1, client->captureActiveWindow("day/2024/abc", "window-1")));
  const std::vector<ScreenshotResult> results = runTask(whenAll(std::move(captures)));
  EXPECT_TRUE(results[0].isCaptured());
  EXPECT_EQ(results[1].unavailableReason, ScreenshotUnavailableReason::helperFailure);
  EXPECT_EQ(fake->requestCount("capture"), 1u);
}

TEST_F(LoopbackClientNetTest, AcknowledgementsAndTheAccessibilitySwitch) {
  using testing::FakeJson;
  FakeHostIntegrationScript script;
  script.answer = [](const FakeJson& request) -> std::optional<testing::FakeHostIntegrationReply> {
    if (request.value("deliveryId", "") == "refused") {
      return testing::FakeHostIntegrationReply{{{"type", "eventAck"}, {"requestId", request["requestId"]}, {"accepted", false}}};
    }
    if (request.value("operation", "") == "disable") {
      return testing::FakeHostIntegrationReply{{{"type", "accessibility"}, {"requestId", request["requestId"]}}};
    }
    return std::nullopt;
  };
  auto fake = start(script);
  auto client = clientOf(*fake);
  EXPECT_TRUE(runTask(client->acknowledgeEvent("lock-1")));
  EXPECT_FALSE(runTask(client->acknowledgeEvent("refused")));
  EXPECT_FALSE(runTask(client->acknowledgeEvent("")));
  EXPECT_FALSE(runTask(client->acknowledgeEvent(std::string(257, 'd'))));
  EXPECT_EQ(fake->requestCount("acknowledgeEvent"), 2u);
  const std::string ackId = fake->requestLog().back()["requestId"];
  EXPECT_EQ(ackId.rfind("event-ack-", 0), 0u) << ackId;

  const LinuxHostAccessibilityStatus read = runTask(client->readAccessibilityStatus());
  EXPECT_TRUE(read.busAvailable);
  EXPECT_FALSE(read.enabled);
  EXPECT_TRUE(read.accessibilityControllable);
  EXPECT_TRUE(runTask(client->enableAccessibility()).enabled);
  EXPECT_EQ(fake->requestLog().back()["operation"], "enable");
  try {
    runTask(client->disableAccessibility());
    ADD_FAILURE() << "a reply without the flags was taken";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "malformed accessibility status reply");
  }
  client->close();
  try {
    runTask(client->readAccessibilityStatus());
    ADD_FAILURE() << "a local answer was taken for a status";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "accessibility response id did not match");
  }
}

TEST_F(LoopbackClientNetTest, AfterCloseEverythingAnswersClientIsClosed) {
  auto fake = start();
  auto client = clientOf(*fake);
  auto seen = std::make_shared<Seen>();
  LoopbackStreamSubscription subscription = record(*client, seen);
  ASSERT_EQ(runTask(client->connect()).failure, std::nullopt);
  client->close();
  client->close();
  EXPECT_TRUE(seen->done);
  EXPECT_EQ(seen->error, std::nullopt);
  EXPECT_EQ(runTask(client->connect()).failure, "client is closed");
  EXPECT_EQ(runTask(client->healthProbe()).message, "client is closed");
  EXPECT_EQ(runTask(client->captureActiveWindow("a/b", "w")).unavailableReason,
            ScreenshotUnavailableReason::helperFailure);
}

TEST_F(LoopbackClientNetTest, TransportFailuresBecomeTheHandshakesFailure) {
  FakeHostIntegrationScript silent;
  silent.sendChallenge = false;
  auto fake = start(silent);
  auto waiting = clientOf(*fake, milliseconds(200), std::chrono::seconds(2));
  EXPECT_EQ(runTask(waiting->connect()).failure, "loopback connection failed: handshake timed out");

  const int port = fake->port();
  fake.reset();
  LinuxHostIntegrationLoopbackClient::Options options;
  options.port = port;
  options.tokenFile = token;
  LinuxHostIntegrationLoopbackClient refused(std::move(options));
  const std::optional<std::string> failure = runTask(refused.connect()).failure;
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("loopback connection failed: ", 0), 0u) << *failure;

  auto service = start();
  ::chmod(token.c_str(), 0644);
  auto blocked = clientOf(*service);
  EXPECT_EQ(runTask(blocked->connect()).failure,
            "loopback connection failed: loopback token must be owner-readable with no group/other permissions");
  EXPECT_EQ(service->connectionsAccepted(), 0u);
}

TEST_F(LoopbackClientNetTest, NoTextTheClientGivesHoldsTheSecretOrAProof) {
  std::vector<std::string> texts;
  std::vector<std::string> secrets;
  for (FakeServerProof proof : {FakeServerProof::correct, FakeServerProof::upperCase, FakeServerProof::wrong}) {
    FakeHostIntegrationScript script;
    script.serverProof = proof;
    script.framesAfterAuthenticated = {Fake::header(0, 0)};
    auto fake = start(script);
    auto client = clientOf(*fake);
    const LinuxHostIntegrationHandshake handshake = runTask(client->connect());
    if (handshake.failure) texts.push_back(*handshake.failure);
    const CaptureAgentControlAck ack = runTask(client->healthProbe());
    texts.push_back(ack.message.value_or(""));
    texts.push_back(ack.toJson().dump());
    secrets.push_back(fake->tokenHex());
    for (const testing::FakeJson& frame : fake->requestLog()) {
      if (frame.contains("proof")) secrets.push_back(frame["proof"]);
    }
  }
  ASSERT_GE(secrets.size(), 6u);
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret.substr(0, 16)), std::string::npos) << text;
    }
  }
}

TEST(LoopbackClientConstructionTest, RefusesAnyHostButTheIpv4LoopbackAndPortsOutOfRange) {
  FakeEnvironment environment;
  struct Case {
    std::string host;
    int port;
    std::string refusedArgument;
  };
  const Case cases[] = {{"localhost", 47651, "host"}, {"::1", 47651, "host"},  {"127.0.0.2", 47651, "host"},
                        {"0.0.0.0", 47651, "host"},   {"127.0.0.1", 0, "port"}, {"127.0.0.1", 65536, "port"},
                        {"127.0.0.1", -1, "port"}};
  for (const Case& c : cases) {
    LinuxHostIntegrationLoopbackClient::Options options;
    options.host = c.host;
    options.port = c.port;
    options.environment = &environment;
    try {
      LinuxHostIntegrationLoopbackClient client(std::move(options));
      ADD_FAILURE() << c.host << ":" << c.port;
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.name(), c.refusedArgument);
      if (c.refusedArgument == "host") {
        EXPECT_EQ(error.message(), "Linux host integration must use the explicit IPv4 loopback address");
      }
    }
  }
  LinuxHostIntegrationLoopbackClient::Options defaults;
  defaults.environment = &environment;
  EXPECT_EQ(LinuxHostIntegrationLoopbackClient(std::move(defaults)).endpoint(), "127.0.0.1:47651");
}

}  // namespace
}  // namespace qv::tracking
