// Readiness verdicts, the optional URL state of the evidence, and the
// optional URL status read from the host-integration service through a
// stand-in connection: what is asked, what each answer gives, and that the
// connection is closed on every path.
#include "quillvane_autotracking/quillvane_autotracking_readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane_autotracking/quillvane_autotracking.h"

namespace qv::autotracking {
namespace {


using Component = QuillvaneAutotrackingComponentState;
using Permission = QuillvaneAutotrackingPermissionReadiness;
using Verdict = QuillvaneAutotrackingReadinessState;
using Operation = QuillvaneAutotrackingAccessibilityOperation;
using UrlState = QuillvaneAutotrackingOptionalObservationState;

QuillvaneAutotrackingReadinessEvidence healthyGnome() {
  QuillvaneAutotrackingReadinessEvidence evidence;
  evidence.platform = QuillvaneAutotrackingPlatform::gnomeWayland;
  evidence.runtime = Component::healthy;
  evidence.hostComponent = Component::healthy;
  evidence.desktopIntegration = Component::healthy;
  evidence.permission = Permission::notRequired;
  evidence.capability = QuillvaneAutotrackingCapabilityEvidence{true, false, 4};
  return evidence;
}

TEST(QuillvaneAutotrackingReadinessTest, TheVerdictFollowsTheBlockersThenTheDegradedMark) {
  struct Case {
    const char* name;
    std::function<void(QuillvaneAutotrackingReadinessEvidence&)> change;
    Verdict verdict;
    std::vector<std::string> blockers;
  };
  const std::vector<Case> cases = {
      {"all healthy", [](auto&) {}, Verdict::ready, {}},
      {"desktop integration degraded", [](auto& e) { e.desktopIntegration = Component::degraded; }, Verdict::degraded, {}},
      {"no protocol version", [](auto& e) { e.capability->protocolVersion.reset(); }, Verdict::blocked,
       {"protocol:unverified"}},
      {"no capability", [](auto& e) { e.capability.reset(); }, Verdict::blocked,
       {"capability:unverified", "protocol:unverified"}},
      {"no focus", [](auto& e) { e.capability->focus = false; }, Verdict::blocked, {"capability:focus"}},
      {"degraded and missing", [](auto& e) { e.runtime = Component::degraded; e.hostComponent = Component::missing; },
       Verdict::blocked, {"hostComponent:missing"}},
      {"unknowns", [](auto& e) { e.runtime = Component::unknown; e.permission = Permission::unknown; },
       Verdict::blocked, {"runtime:unknown", "permission:unknown"}},
      {"denied", [](auto& e) { e.permission = Permission::denied; }, Verdict::blocked, {"permission:denied"}},
      {"granted", [](auto& e) { e.permission = Permission::granted; }, Verdict::ready, {}},
      {"disabled integration", [](auto& e) { e.desktopIntegration = Component::disabled; }, Verdict::blocked,
       {"desktopIntegration:disabled"}},
      {"x11 needs no protocol", [](auto& e) { e.platform = QuillvaneAutotrackingPlatform::linuxX11; e.capability->protocolVersion.reset(); },
       Verdict::ready, {}},
      {"generic desktop", [](auto& e) { e.platform = QuillvaneAutotrackingPlatform::linuxGeneric; e.runtime = Component::missing; },
       Verdict::unsupported, {"runtime:missing"}},
      {"unsupported", [](auto& e) { e.platform = QuillvaneAutotrackingPlatform::unsupported; }, Verdict::unsupported, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuillvaneAutotrackingReadinessEvidence evidence = healthyGnome();
    c.change(evidence);
    EXPECT_EQ(QuillvaneAutotrackingReadiness::evaluate(evidence).state, c.verdict);
    EXPECT_EQ(evidence.blockers(), c.blockers);
  }
}

TEST(QuillvaneAutotrackingReadinessTest, TheOptionalUrlStateComesFromTheStatusElseThePermission) {
  QuillvaneAutotrackingOptionalUrlStatus unreachable = optionalUrlStatusFrom({true, true, false, false, false, false,
                                                                             false, false, "could not be reached"});
  QuillvaneAutotrackingOptionalUrlStatus needsSetup = optionalUrlStatusFrom({true, true, true, true, false, false, false, false, {}});
  QuillvaneAutotrackingOptionalUrlStatus working = optionalUrlStatusFrom({true, true, true, true, true, true, false, false, {}});
  QuillvaneAutotrackingOptionalUrlStatus notSupported = optionalUrlStatusFrom({});
  struct Case {
    bool optionalUrl;
    std::optional<Permission> permission;
    std::optional<QuillvaneAutotrackingOptionalUrlStatus> status;
    UrlState expected;
  };
  const std::vector<Case> cases = {
      {false, Permission::granted, working, UrlState::unsupported},
      {true, Permission::granted, std::nullopt, UrlState::ready},
      {true, Permission::required, std::nullopt, UrlState::setupRequired},
      {true, Permission::denied, std::nullopt, UrlState::setupRequired},
      {true, std::nullopt, std::nullopt, UrlState::unknown},
      {true, Permission::granted, unreachable, UrlState::unknown},
      {true, std::nullopt, needsSetup, UrlState::setupRequired},
      {true, std::nullopt, working, UrlState::ready},
      {true, Permission::granted, notSupported, UrlState::unsupported},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    QuillvaneAutotrackingReadinessEvidence evidence = healthyGnome();
    evidence.capability->optionalUrl = cases[i].optionalUrl;
    evidence.optionalUrlPermission = cases[i].permission;
    evidence.optionalUrlStatus = cases[i].status;
    EXPECT_EQ(evidence.optionalUrlState(), cases[i].expected);
  }
  QuillvaneAutotrackingReadinessEvidence withoutCapability = healthyGnome();
  withoutCapability.capability.reset();
  withoutCapability.optionalUrlPermission = Permission::granted;
  EXPECT_EQ(withoutCapability.optionalUrlState(), UrlState::unsupported);
}

TEST(QuillvaneAutotrackingReadinessTest, HostIntegrationStateNamesMapToTheirValuesAndTheRestIsNotRequired) {
  EXPECT_EQ(hostIntegrationStateNamed("installable"), QuillvaneAutotrackingHostIntegrationState::installable);
  EXPECT_EQ(hostIntegrationStateNamed("activationFailed"), QuillvaneAutotrackingHostIntegrationState::activationFailed);
  EXPECT_EQ(hostIntegrationStateNamed("healthy"), QuillvaneAutotrackingHostIntegrationState::healthy);
  EXPECT_EQ(hostIntegrationStateNamed("unsupported"), QuillvaneAutotrackingHostIntegrationState::notRequired);
  EXPECT_EQ(hostIntegrationStateNamed(""), QuillvaneAutotrackingHostIntegrationState::notRequired);
}

// What the stand-in service was asked, shared with the test after the
// connection is gone.
struct ServiceLog {
  int connections = 0;
  int closes = 0;
  std::vector<Operation> operations;
};

// A service that answers with a fixed hello and keeps its accessibility
// setting across connections, as the real one keeps the desktop's.
struct StandInService {
  std::shared_ptr<ServiceLog> log = std::make_shared<ServiceLog>();
  QuillvaneAutotrackingHostIntegrationHello hello = gnomeHello();
  std::shared_ptr<QuillvaneAutotrackingHostAccessibilityReply> setting =
      std::make_shared<QuillvaneAutotrackingHostAccessibilityReply>(QuillvaneAutotrackingHostAccessibilityReply{
          true, true, false, true, false, true, std::string("Browser accessibility is off.")});
  bool failRequests = false;

  static QuillvaneAutotrackingHostIntegrationHello gnomeHello() {
    tracking::CaptureAgentHello agent;
    agent.protocolVersion = 4;
    agent.agentVersion = "1.4.0";
    agent.platformFamily = tracking::ProtocolFamily::wayland;
    agent.desktopFamily = tracking::DesktopFamily::gnome;
    agent.capabilities.supportsUrlTracking = true;
    agent.capabilities.supportsWorkspaceTracking = true;
    return {4, agent, std::nullopt};
  }

  class Connection final : public QuillvaneAutotrackingHostIntegrationConnection {
   public:
    explicit Connection(const StandInService& service) : service_(service) {}
    Task<QuillvaneAutotrackingHostIntegrationHello> connect() override {
      ++service_.log->connections;
      co_return service_.hello;
    }
    Task<QuillvaneAutotrackingHostAccessibilityReply> accessibility(Operation operation) override {
      service_.log->operations.push_back(operation);
      if (service_.failRequests) throw tracking::FormatError("malformed accessibility status reply");
      QuillvaneAutotrackingHostAccessibilityReply& setting = *service_.setting;
      setting.settingChanged = false;
      if (operation != Operation::read) {
        const bool wanted = operation == Operation::enable;
        setting.settingChanged = setting.enabled != wanted;
        setting.enabled = wanted;
        setting.message = wanted ? "Browser accessibility is on." : "Browser accessibility is off.";
      }
      co_return setting;
    }
    void close() override { ++service_.log->closes; }

   private:
    const StandInService& service_;
  };

  QuillvaneAutotrackingHostIntegrationConnector connector() const {
    return [this] { return std::make_unique<Connection>(*this); };
  }
};

FakeEnvironment session(std::string type, std::string desktop) {
  return FakeEnvironment({{"XDG_SESSION_TYPE", std::move(type)}, {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
}

// The real client against the fake service covers the main paths
// (quillvane_autotracking_optional_url_net_test.cc); these cover what the
// stand-in shows more plainly: a connector that makes nothing, and that the
// connection is closed on every path.
TEST(QuillvaneAutotrackingOptionalUrlTest, WithoutAConnectionGnomeIsSupportedButNotVerified) {
  const QuillvaneAutotrackingHostIntegrationConnector nothing = [] {
    return std::unique_ptr<QuillvaneAutotrackingHostIntegrationConnection>();
  };
  for (const QuillvaneAutotrackingHostIntegrationConnector& connector :
       {nothing, QuillvaneAutotrackingHostIntegrationConnector{}}) {
    const auto status = runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME"), connector));
    EXPECT_TRUE(status.supported);
    EXPECT_TRUE(status.workspaceSupported);
    EXPECT_FALSE(status.verified);
    EXPECT_EQ(status.message, "The authenticated Linux host integration could not be reached.");
    EXPECT_EQ(status.reverseInstruction, "Turn Accessibility off in desktop settings to reverse it.");
  }
}

TEST(QuillvaneAutotrackingOptionalUrlTest, AHelloThatDoesNotFitTheSessionOrLacksUrlsSaysSo) {
  StandInService kdeOnGnome;
  kdeOnGnome.hello.hello->desktopFamily = tracking::DesktopFamily::kde;
  const auto mismatch =
      runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME"), kdeOnGnome.connector()));
  EXPECT_FALSE(mismatch.supported);
  EXPECT_FALSE(mismatch.workspaceSupported);
  EXPECT_EQ(mismatch.message, "The host integration does not match this desktop session.");
  EXPECT_EQ(mismatch.actionLabel, std::nullopt);

  StandInService gnomeOnKde;
  const auto onKde =
      runTask(QuillvaneAutotracking::disableOptionalUrlTracking(session("wayland", "KDE"), gnomeOnKde.connector()));
  EXPECT_FALSE(onKde.supported);
  EXPECT_EQ(onKde.message, "The host integration does not match this desktop session.");

  StandInService withoutUrls;
  withoutUrls.hello.hello->capabilities.supportsUrlTracking = false;
  const auto noUrls =
      runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME"), withoutUrls.connector()));
  EXPECT_FALSE(noUrls.supported);
  EXPECT_TRUE(noUrls.workspaceSupported);
  EXPECT_TRUE(noUrls.verified);
  EXPECT_EQ(noUrls.message, "This host integration does not support browser URL enrichment.");

  StandInService oldProtocol;
  oldProtocol.hello.protocolVersion = 3;
  const auto old = runTask(QuillvaneAutotracking::readOptionalUrlStatus(session("wayland", "GNOME"), oldProtocol.connector()));
  EXPECT_EQ(old.message, "The authenticated Linux host integration could not be reached.");

  StandInService failing;
  failing.failRequests = true;
  const auto failed = runTask(QuillvaneAutotracking::enableOptionalUrlTracking(session("wayland", "GNOME"), failing.connector()));
  EXPECT_TRUE(failed.supported);
  EXPECT_FALSE(failed.verified);
  EXPECT_EQ(failed.message, "The authenticated Linux host integration could not be reached.");
  for (const StandInService* service : {&kdeOnGnome, &gnomeOnKde, &withoutUrls, &oldProtocol, &failing}) {
    EXPECT_EQ(service->log->connections, 1);
    EXPECT_EQ(service->log->closes, 1);
    EXPECT_EQ(service->log->operations.size(), service == &failing ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qv::autotracking
