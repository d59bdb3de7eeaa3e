// The optional URL status through the real loopback client against the fake
// host-integration service over loopback TCP: which sessions connect at all,
// what an unreachable or mismatched service gives, the accessibility switch
// across connections, and that every connection is closed before the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "testing/fakes/host_integration/fake_host_integration_service.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace qv::autotracking {
namespace {

using testing::FakeHostIntegrationReply;
using testing::FakeHostIntegrationScript;
using testing::FakeHostIntegrationService;
using testing::FakeJson;
using Fake = FakeHostIntegrationService;
using UrlState = QuillvaneAutotrackingOptionalObservationState;

constexpr char kUnreachable[] = "The authenticated Linux host integration could not be reached.";

// Waits on the loop until `condition` holds; fails after 20 s.
Task<void> until(std::function<bool()> condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) co_await sleepFor(std::chrono::milliseconds(10));
  if (!condition()) throw std::runtime_error("the condition never held");
}

void expectConnectionEnds(const Fake& fake) {
  std::function<bool()> ended = [&fake] { return fake.connectionEnded(); };
  EXPECT_NO_THROW(runTask(until(std::move(ended))));
}

FakeJson helloWithUrls(std::string desktopFamily = "gnome") {
  FakeJson hello = Fake::defaultHello();
  hello["desktopFamily"] = std::move(desktopFamily);
  hello["capabilities"]["supportsUrlTracking"] = true;
  hello["capabilities"]["supportsWorkspaceTracking"] = true;
  return hello;
}

// The desktop's accessibility switch as the service keeps it: across
// connections, changed only by "enable" and "disable". Runs on the fake's
// thread.
struct DesktopAccessibility {
  std::mutex mutex;
  bool enabled = false;

  std::optional<FakeHostIntegrationReply> answer(const FakeJson& request) {
    if (request.value("type", "") != "accessibility") return std::nullopt;
    const std::string operation = request.value("operation", "");
    std::lock_guard lock(mutex);
    bool changed = false;
    if (operation == "enable" || operation == "disable") {
      changed = enabled != (operation == "enable");
      enabled = operation == "enable";
    }
    return FakeHostIntegrationReply{FakeJson{{"type", "accessibility"},
                                             {"requestId", request.value("requestId", "")},
                                             {"busAvailable", true},
                                             {"known", true},
                                             {"enabled", enabled},
                                             {"readerAvailable", true},
                                             {"settingChanged", changed},
                                             {"accessibilityControllable", true},
                                             {"message", enabled ? "Browser accessibility is on."
                                                                 : "Browser accessibility is off."}}};
  }
};

class OptionalUrlNetTest : public ::testing::Test {
 protected:
  std::unique_ptr<Fake> start(FakeHostIntegrationScript script = {}, int port = 0) {
    return std::make_unique<Fake>(token, std::move(script), port);
  }

  // The real client, its token file found through the environment as with
  // the defaults; the port is the fake's, which is free.
  QuillvaneAutotrackingHostIntegrationConnector connectorTo(int port) const {
    tracking::LinuxHostIntegrationLoopbackClientOptions options;
    options.port = port;
    options.environment = &clientEnvironment;
    return loopbackHostIntegrationConnector(options);
  }

  static FakeEnvironment session(std::string type, std::string desktop) {
    return FakeEnvironment({{"XDG_SESSION_TYPE", std::move(type)}, {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
  }

  test::TempDir temp;
  std::filesystem::path token = temp.file("auth-token");
  FakeEnvironment clientEnvironment{{{"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.string()}}};
};

TEST_F(OptionalUrlNetTest, OnX11NoConnectionIsMadeAndUrlsAreNotSupported) {
  FakeHostIntegrationScript script;
  script.hello = helloWithUrls();
  auto fake = start(std::move(script));
  for (const char* desktop : {"GNOME", "KDE"}) {
    const auto status =
        runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("x11", desktop), connectorTo(fake->port())));
    EXPECT_FALSE(status.supported);
    EXPECT_FALSE(status.verified);
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.message, "Browser URL enrichment is not supported in this desktop session.");
    EXPECT_EQ(status.actionLabel, std::nullopt);
    EXPECT_EQ(status.enabled, std::nullopt);
  }
  const auto enabling =
      runTask(QuillvaneAutotracking::enableOptionalUrlTracking(session("x11", "GNOME"), connectorTo(fake->port())));
  EXPECT_FALSE(enabling.settingChanged);
  EXPECT_EQ(fake->connectionsAccepted(), 0u);
  EXPECT_TRUE(fake->requestLog().empty());
}

TEST_F(OptionalUrlNetTest, AServiceThatCannotBeReachedGivesSupportedButNotVerified) {
  int freedPort = 0;
  {
    auto gone = start();
    freedPort = gone->port();
  }
  // A service holding another secret refuses our proof and hangs up.
  test::TempDir elsewhere;
  auto stranger = std::make_unique<Fake>(elsewhere.file("auth-token"));
  for (const int port : {freedPort, stranger->port()}) {
    const auto status =
        runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME"), connectorTo(port)));
    EXPECT_TRUE(status.supported) << port;
    EXPECT_TRUE(status.workspaceSupported);
    EXPECT_FALSE(status.verified);
    EXPECT_FALSE(status.ready);
    EXPECT_FALSE(status.setupRequired);
    EXPECT_EQ(status.enabled, std::nullopt);
    EXPECT_EQ(status.message, kUnreachable);
    EXPECT_EQ(status.actionLabel, "Enable browser accessibility");
    QuillvaneAutotrackingReadinessEvidence evidence;
    evidence.platform = QuillvaneAutotrackingPlatform::gnomeWayland;
    evidence.capability = QuillvaneAutotrackingCapabilityEvidence{true, true, 4};
    evidence.optionalUrlStatus = status;
    EXPECT_EQ(evidence.optionalUrlState(), UrlState::unknown);
  }
  EXPECT_EQ(stranger->clientProofValid(), false);
  EXPECT_EQ(stranger->requestCount("accessibility"), 0u);
}

TEST_F(OptionalUrlNetTest, SetupIsRequiredUntilEnableSwitchesAccessibilityOn) {
  auto desktop = std::make_shared<DesktopAccessibility>();
  FakeHostIntegrationScript script;
  script.hello = helloWithUrls();
  script.answer = [desktop](const FakeJson& request) { return desktop->answer(request); };
  auto fake = start(std::move(script));
  const FakeEnvironment gnome = session("wayland", "GNOME");

  const auto before = runTask(QuillvaneAutotracking::readOptionalUrlStatus(gnome, connectorTo(fake->port())));
  EXPECT_TRUE(before.supported);
  EXPECT_TRUE(before.verified);
  EXPECT_TRUE(before.setupRequired);
  EXPECT_FALSE(before.ready);
  EXPECT_FALSE(before.settingChanged);
  EXPECT_EQ(before.enabled, false);
  EXPECT_EQ(before.message, "Browser accessibility is off.");
  EXPECT_EQ(before.reverseInstruction, "Turn Browser accessibility off to reverse it.");
  expectConnectionEnds(*fake);
  QuillvaneAutotrackingReadinessEvidence evidence;
  evidence.capability = QuillvaneAutotrackingCapabilityEvidence{true, true, 4};
  evidence.optionalUrlStatus = before;
  EXPECT_EQ(evidence.optionalUrlState(), UrlState::setupRequired);

  const auto enabled = runTask(QuillvaneAutotracking::enableOptionalUrlTracking(gnome, connectorTo(fake->port())));
  EXPECT_TRUE(enabled.ready);
  EXPECT_FALSE(enabled.setupRequired);
  EXPECT_TRUE(enabled.settingChanged);
  EXPECT_EQ(enabled.enabled, true);
  EXPECT_EQ(enabled.message, "Browser accessibility is on.");
  expectConnectionEnds(*fake);
  evidence.optionalUrlStatus = enabled;
  EXPECT_EQ(evidence.optionalUrlState(), UrlState::ready);

  const auto again = runTask(QuillvaneAutotracking::readOptionalUrlStatus(gnome, connectorTo(fake->port())));
  EXPECT_TRUE(again.ready);
  EXPECT_FALSE(again.settingChanged);
  const auto disabled = runTask(QuillvaneAutotracking::disableOptionalUrlTracking(gnome, connectorTo(fake->port())));
  EXPECT_TRUE(disabled.setupRequired);
  EXPECT_TRUE(disabled.settingChanged);
  expectConnectionEnds(*fake);

  std::vector<std::string> operations;
  for (const FakeJson& request : fake->requestLog()) {
    if (request.value("type", "") == "accessibility") operations.push_back(request.value("operation", ""));
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"read", "enable", "read", "disable"}));
  EXPECT_EQ(fake->connectionsAccepted(), 4u);
}

TEST_F(OptionalUrlNetTest, AKdeHelloOnGnomeDoesNotMatchAndAsksNothing) {
  FakeHostIntegrationScript script;
  script.hello = helloWithUrls("kde");
  auto fake = start(std::move(script));
  const auto status =
      runTask(QuillvaneAutotracking::enableOptionalUrlTracking(session("wayland", "GNOME"), connectorTo(fake->port())));
  EXPECT_FALSE(status.supported);
  EXPECT_FALSE(status.workspaceSupported);
  EXPECT_FALSE(status.verified);
  EXPECT_EQ(status.message, "The host integration does not match this desktop session.");
  EXPECT_EQ(status.actionLabel, std::nullopt);
  EXPECT_EQ(fake->clientProofValid(), true);
  EXPECT_EQ(fake->requestCount("accessibility"), 0u);
  expectConnectionEnds(*fake);

  const auto onKde =
      runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "KDE"), connectorTo(fake->port())));
  EXPECT_TRUE(onKde.supported);
  EXPECT_TRUE(onKde.verified);
}

TEST_F(OptionalUrlNetTest, AReplyThatDoesNotFitReadsAsUnreachable) {
  FakeHostIntegrationScript script;
  script.hello = helloWithUrls();
  script.answer = [](const FakeJson& request) -> std::optional<FakeHostIntegrationReply> {
    if (request.value("type", "") != "accessibility") return std::nullopt;
    return FakeHostIntegrationReply{
        FakeJson{{"type", "accessibility"}, {"requestId", request.value("requestId", "")}, {"known", "yes"}}};
  };
  auto fake = start(std::move(script));
  const auto status =
      runTask(QuillvaneAutotracking::enableOptionalUrlTracking(session("wayland", "GNOME"), connectorTo(fake->port())));
  EXPECT_TRUE(status.supported);
  EXPECT_FALSE(status.verified);
  EXPECT_FALSE(status.settingChanged);
  EXPECT_EQ(status.message, kUnreachable);
  EXPECT_EQ(fake->requestCount("accessibility"), 1u);
  expectConnectionEnds(*fake);
}

// The built-in connector takes everything from the client's defaults: the
// service's fixed port and the token file the process environment names.
TEST_F(OptionalUrlNetTest, TheBuiltInConnectorReachesTheServiceAtItsDefaults) {
  FakeHostIntegrationScript script;
  script.hello = helloWithUrls();
  std::unique_ptr<Fake> fake;
  try {
    fake = start(std::move(script), tracking::kDefaultLoopbackPort);
  } catch (const std::runtime_error& error) {
    GTEST_SKIP() << "the service's port is taken on this machine: " << error.what();
  }
  const std::optional<std::string> previous = SystemEnvironment().get("QUILLVANE_HOST_INTEGRATION_TOKEN_FILE");
  ::setenv("QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.c_str(), 1);
  const auto status = runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME")));
  if (previous) {
    ::setenv("QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", previous->c_str(), 1);
  } else {
    ::unsetenv("QUILLVANE_HOST_INTEGRATION_TOKEN_FILE");
  }
  EXPECT_TRUE(status.verified);
  EXPECT_TRUE(status.setupRequired);
  EXPECT_EQ(fake->clientProofValid(), true);
  EXPECT_EQ(fake->requestCount("accessibility"), 1u);
}

}  // namespace
}  // namespace qv::autotracking
