#include "tracking_contracts/capture_agent_hello.h"

#include <gtest/gtest.h>

namespace qv::tracking {
namespace {

const std::string kHello =
    R"({"protocolVersion":4,"agentId":"host-integration","agentVersion":"1.4.2","platformFamily":"wayland",)"
    R"("desktopFamily":"gnome","sessionType":"wayland","installPath":"/usr/libexec/qv-host","bootSessionId":"b-1",)"
    R"("capabilities":{"supportsFocusTracking":true,"supportsWindowTitleTracking":true,"supportsIdleTracking":true,)"
    R"("supportsLockTracking":true,"supportsWorkspaceTracking":false,"supportsFullscreenTracking":false,)"
    R"("supportsUrlTracking":false,"supportsRedactionAtSource":false,"requiresUserPermission":false,)"
    R"("requiresExternalHelper":true,"supportsActiveWindowScreenshot":true,"screenshotAvailability":"available",)"
    R"("lifecycleSources":{"idle":true,"lock":true,"suspendResume":false}},"health":"healthy"})";

Json helloWithCapabilities(Json capabilities) {
  Json hello = Json::parse(kHello);
  hello["capabilities"] = std::move(capabilities);
  return hello;
}

Json minimalCapabilities() {
  return Json::parse(
      R"({"supportsFocusTracking":true,"supportsWindowTitleTracking":false,"supportsIdleTracking":false,)"
      R"("supportsLockTracking":false,"supportsWorkspaceTracking":false,"supportsFullscreenTracking":false,)"
      R"("supportsUrlTracking":false,"supportsRedactionAtSource":false,"requiresUserPermission":false,)"
      R"("requiresExternalHelper":false})");
}

TEST(CaptureAgentHello, RoundTripsByteExactInMemberOrder) {
  CaptureAgentHello hello = CaptureAgentHello::fromJson(Json::parse(kHello));
  EXPECT_EQ(hello.protocolVersion, 4);
  EXPECT_EQ(hello.desktopFamily, DesktopFamily::gnome);
  EXPECT_TRUE(hello.capabilities.lifecycleSources.lock);
  EXPECT_EQ(hello.toJson().dump(), kHello);
}

TEST(CaptureAgentHello, CapabilitiesWithoutScreenshotOrLifecycleMembersReadAsDefaults) {
  CaptureAgentHello hello = CaptureAgentHello::fromJson(helloWithCapabilities(minimalCapabilities()));
  EXPECT_FALSE(hello.capabilities.supportsActiveWindowScreenshot);
  EXPECT_EQ(hello.capabilities.screenshotAvailability, ScreenshotAvailability::unsupported);
  EXPECT_EQ(hello.capabilities.lifecycleSources, CaptureLifecycleSourceAvailability{});

  Json nulls = minimalCapabilities();
  nulls["supportsActiveWindowScreenshot"] = nullptr;
  nulls["screenshotAvailability"] = nullptr;
  nulls["lifecycleSources"] = Json::array();
  hello = CaptureAgentHello::fromJson(helloWithCapabilities(nulls));
  EXPECT_FALSE(hello.capabilities.supportsActiveWindowScreenshot);
  EXPECT_EQ(hello.capabilities.screenshotAvailability, ScreenshotAvailability::unsupported);
  EXPECT_EQ(hello.capabilities.lifecycleSources, CaptureLifecycleSourceAvailability{});

  Json partial = minimalCapabilities();
  partial["lifecycleSources"] = Json::parse(R"({"lock":true,"idle":null})");
  hello = CaptureAgentHello::fromJson(helloWithCapabilities(partial));
  EXPECT_EQ(hello.capabilities.lifecycleSources, (CaptureLifecycleSourceAvailability{.lock = true}));
}

TEST(CaptureAgentHello, ProtocolVersionIsTakenAsAnInteger) {
  Json hello = Json::parse(kHello);
  hello["protocolVersion"] = 4.0;
  EXPECT_EQ(CaptureAgentHello::fromJson(hello).protocolVersion, 4);
  hello["protocolVersion"] = 9.3e18;
  EXPECT_THROW(CaptureAgentHello::fromJson(hello), FormatError);
  hello["protocolVersion"] = "4";
  EXPECT_THROW(CaptureAgentHello::fromJson(hello), TypeError);
}

TEST(CaptureAgentHello, RefusesWrongMembers) {
  struct Case {
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"platformFamily", "Wayland"},   {"desktopFamily", "GNOME"}, {"sessionType", "tty"},
      {"health", "ok"},                {"agentId", 7},             {"bootSessionId", nullptr},
      {"capabilities", Json::array()}, {"installPath", false},
  };
  for (const Case& c : cases) {
    Json hello = Json::parse(kHello);
    hello[c.key] = c.value;
    EXPECT_ANY_THROW(CaptureAgentHello::fromJson(hello)) << c.key;
  }
  Json missingFlag = minimalCapabilities();
  missingFlag.erase("requiresExternalHelper");
  EXPECT_THROW(CaptureAgentHello::fromJson(helloWithCapabilities(missingFlag)), TypeError);
  EXPECT_THROW(CaptureAgentHello::fromJson(Json::array()), TypeError);
}

TEST(CaptureAgentControlAck, WritesMessageOnlyWhenPresent) {
  const std::string withMessage =
      R"({"requestId":"r-1","command":"policyReload","accepted":false,"health":"degraded","message":"busy"})";
  const std::string withoutMessage = R"({"requestId":"r-2","command":"gracefulShutdown","accepted":true,"health":"stopped"})";
  EXPECT_EQ(CaptureAgentControlAck::fromJson(Json::parse(withMessage)).toJson().dump(), withMessage);
  EXPECT_EQ(CaptureAgentControlAck::fromJson(Json::parse(withoutMessage)).toJson().dump(), withoutMessage);

  Json nullMessage = Json::parse(withoutMessage);
  nullMessage["message"] = nullptr;
  CaptureAgentControlAck ack = CaptureAgentControlAck::fromJson(nullMessage);
  EXPECT_FALSE(ack.message.has_value());
  EXPECT_EQ(ack.toJson().dump(), withoutMessage);
}

TEST(CaptureAgentControlAck, RefusesUnknownCommandAndNonBooleanAcceptance) {
  Json ack = Json::parse(R"({"requestId":"r","command":"reboot","accepted":true,"health":"healthy"})");
  EXPECT_THROW(CaptureAgentControlAck::fromJson(ack), ArgumentError);
  ack["command"] = "healthProbe";
  ack["accepted"] = "yes";
  EXPECT_THROW(CaptureAgentControlAck::fromJson(ack), TypeError);
  ack["accepted"] = true;
  ack["message"] = 3;
  EXPECT_THROW(CaptureAgentControlAck::fromJson(ack), TypeError);
}

}  // namespace
}  // namespace qv::tracking
