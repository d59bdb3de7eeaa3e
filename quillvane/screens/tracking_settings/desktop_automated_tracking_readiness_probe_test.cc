// The readiness probe over a scripted coordinator: the components table,
// which reading of the state the evidence uses, and what the optional
// web-address status adds or, when its read fails, leaves out.
#include "quillvane/screens/tracking_settings/desktop_automated_tracking_readiness_probe.h"

#include <gtest/gtest.h>

#include "base/async/run.h"
#include "quillvane/screens/tracking_settings/testing/scripted_onboarding_runtime.h"

namespace qv::autotracking::test {
namespace {

using C = QuillvaneAutotrackingComponentState;
using I = AutotrackingIntegrationState;
using ReadinessPlatform = QuillvaneAutotrackingPlatform;

TEST(ReadinessProbeComponents, FollowThePlatformAndTheIntegrationState) {
  struct Row {
    I integration;
    AutomatedTrackingHostComponents wayland;
    AutomatedTrackingHostComponents windows;
  };
  const Row rows[] = {
      {I::notRequired, {C::unknown, C::unknown}, {C::notRequired, C::healthy}},
      {I::missing, {C::missing, C::unknown}, {C::notRequired, C::missing}},
      {I::activationFailed, {C::healthy, C::activationFailed}, {C::notRequired, C::activationFailed}},
      {I::incompatible, {C::incompatible, C::unknown}, {C::notRequired, C::incompatible}},
      {I::degraded, {C::healthy, C::degraded}, {C::notRequired, C::degraded}},
      {I::healthy, {C::healthy, C::healthy}, {C::notRequired, C::healthy}},
      {I::unsupported, {C::missing, C::missing}, {C::notRequired, C::missing}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.integration));
    EXPECT_EQ(hostComponentsFor(ReadinessPlatform::gnomeWayland, row.integration), row.wayland);
    EXPECT_EQ(hostComponentsFor(ReadinessPlatform::kdeWayland, row.integration), row.wayland);
    EXPECT_EQ(hostComponentsFor(ReadinessPlatform::windows, row.integration), row.windows);
    const AutomatedTrackingHostComponents none{C::notRequired, C::notRequired};
    EXPECT_EQ(hostComponentsFor(ReadinessPlatform::linuxX11, row.integration), none);
    EXPECT_EQ(hostComponentsFor(ReadinessPlatform::linuxGeneric, row.integration), none);
  }
}

class ReadinessProbeTest : public ::testing::Test {
 protected:
  QuillvaneAutotrackingReadinessEvidence probeOn(std::string type, std::string desktop) {
    auto environment = std::make_shared<FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
        {"XDG_SESSION_TYPE", std::move(type)}, {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
    DesktopAutomatedTrackingReadinessProbe probe(runtime, environment);
    return runTask(probe.probe());
  }

  std::shared_ptr<ScriptedOnboardingRuntime> runtime = std::make_shared<ScriptedOnboardingRuntime>();
};

TEST_F(ReadinessProbeTest, RunningX11CaptureIsReadyWithoutAStatusRead) {
  runtime->current.lifecycle = AutotrackingLifecycleState::running;
  runtime->current.explicitlyEnabled = true;
  runtime->current.capabilities.supportsFocusTracking = true;
  const QuillvaneAutotrackingReadinessEvidence evidence = probeOn("x11", "XFCE");
  EXPECT_EQ(evidence.platform, ReadinessPlatform::linuxX11);
  EXPECT_EQ(evidence.runtime, C::healthy);
  EXPECT_EQ(evidence.hostComponent, C::notRequired);
  EXPECT_EQ(evidence.permission, QuillvaneAutotrackingPermissionReadiness::notRequired);
  ASSERT_TRUE(evidence.capability);
  EXPECT_FALSE(evidence.capability->optionalUrl);
  EXPECT_FALSE(evidence.optionalUrlPermission);
  EXPECT_EQ(runtime->calls, std::vector<std::string>{}) << "X11 without URL capture reads no status";
  EXPECT_EQ(QuillvaneAutotrackingReadiness::evaluate(evidence).state, QuillvaneAutotrackingReadinessState::ready);
}

TEST_F(ReadinessProbeTest, TheEvidenceUsesTheStateReadAfterTheStatus) {
  runtime->current.lifecycle = AutotrackingLifecycleState::starting;
  runtime->urlStatus = QuillvaneAutotrackingOptionalUrlStatus{};
  runtime->onStateRead = [this](int reads) {
    if (reads == 1) {
      runtime->current.lifecycle = AutotrackingLifecycleState::degraded;
      runtime->current.integration = I::healthy;
    }
  };
  const QuillvaneAutotrackingReadinessEvidence evidence = probeOn("wayland", "GNOME");
  EXPECT_EQ(runtime->stateReads, 2);
  EXPECT_EQ(evidence.runtime, C::degraded);
  EXPECT_EQ(evidence.hostComponent, C::healthy);
}

TEST_F(ReadinessProbeTest, WaylandWebAddressesFollowTheStatusOrAssumeSupportWithoutOne) {
  struct Row {
    const char* name;
    std::optional<QuillvaneAutotrackingOptionalUrlStatus> status;
    bool optionalUrl;
    std::optional<QuillvaneAutotrackingPermissionReadiness> permission;
  };
  QuillvaneAutotrackingOptionalUrlStatus ready;
  ready.supported = ready.verified = ready.ready = true;
  QuillvaneAutotrackingOptionalUrlStatus setup;
  setup.supported = setup.verified = setup.setupRequired = true;
  QuillvaneAutotrackingOptionalUrlStatus unverified;
  unverified.supported = true;
  QuillvaneAutotrackingOptionalUrlStatus unsupported;
  using R = QuillvaneAutotrackingPermissionReadiness;
  const Row rows[] = {
      {"failed read", std::nullopt, true, std::nullopt},
      {"ready", ready, true, R::granted},
      {"setup required", setup, true, R::required},
      {"not verified", unverified, true, R::unknown},
      {"not supported", unsupported, false, R::unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime->urlStatus = row.status;
    const QuillvaneAutotrackingReadinessEvidence evidence = probeOn("wayland", "KDE");
    EXPECT_EQ(evidence.platform, ReadinessPlatform::kdeWayland);
    EXPECT_EQ(evidence.optionalUrlStatus, row.status);
    EXPECT_EQ(evidence.optionalUrlPermission, row.permission);
    EXPECT_EQ(evidence.capability.has_value(), row.optionalUrl) << "URL observation alone is capability evidence";
    if (evidence.capability) {
      EXPECT_EQ(evidence.capability->optionalUrl, row.optionalUrl);
    }
  }
}

TEST_F(ReadinessProbeTest, LifecycleAndPermissionMapOntoTheEvidence) {
  const std::pair<AutotrackingLifecycleState, C> lifecycles[] = {
      {AutotrackingLifecycleState::running, C::healthy},   {AutotrackingLifecycleState::degraded, C::degraded},
      {AutotrackingLifecycleState::blocked, C::activationFailed}, {AutotrackingLifecycleState::unavailable, C::missing},
      {AutotrackingLifecycleState::disabled, C::missing},  {AutotrackingLifecycleState::starting, C::unknown},
      {AutotrackingLifecycleState::stopping, C::unknown},
  };
  for (const auto& [lifecycle, component] : lifecycles) {
    runtime->current.lifecycle = lifecycle;
    EXPECT_EQ(probeOn("x11", "").runtime, component) << static_cast<int>(lifecycle);
  }
  runtime->current.permission = AutotrackingPermissionState::denied;
  EXPECT_EQ(probeOn("x11", "").permission, QuillvaneAutotrackingPermissionReadiness::denied);
}

}  // namespace
}  // namespace qv::autotracking::test
