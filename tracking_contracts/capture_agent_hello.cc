#include "tracking_contracts/capture_agent_hello.h"

namespace qv::tracking {
namespace {

CaptureLifecycleSourceAvailability lifecycleSourcesFromJson(const Json& json) {
  const Json* sources = presentMember(json, "lifecycleSources");
  if (sources == nullptr || !sources->is_object()) return {};
  return CaptureLifecycleSourceAvailability{
      .idle = boolOr(*sources, "idle", false),
      .lock = boolOr(*sources, "lock", false),
      .suspendResume = boolOr(*sources, "suspendResume", false),
  };
}

}  // namespace

Json capabilitiesToJson(const CaptureCapabilities& c) {
  Json json = Json::object();
  json["supportsFocusTracking"] = c.supportsFocusTracking;
  json["supportsWindowTitleTracking"] = c.supportsWindowTitleTracking;
  json["supportsIdleTracking"] = c.supportsIdleTracking;
  json["supportsLockTracking"] = c.supportsLockTracking;
  json["supportsWorkspaceTracking"] = c.supportsWorkspaceTracking;
  json["supportsFullscreenTracking"] = c.supportsFullscreenTracking;
  json["supportsUrlTracking"] = c.supportsUrlTracking;
  json["supportsRedactionAtSource"] = c.supportsRedactionAtSource;
  json["requiresUserPermission"] = c.requiresUserPermission;
  json["requiresExternalHelper"] = c.requiresExternalHelper;
  json["supportsActiveWindowScreenshot"] = c.supportsActiveWindowScreenshot;
  json["screenshotAvailability"] = std::string(enumName(c.screenshotAvailability));
  Json sources = Json::object();
  sources["idle"] = c.lifecycleSources.idle;
  sources["lock"] = c.lifecycleSources.lock;
  sources["suspendResume"] = c.lifecycleSources.suspendResume;
  json["lifecycleSources"] = std::move(sources);
  return json;
}

CaptureCapabilities capabilitiesFromJson(const Json& json) {
  requireObject(json, "capabilities");
  CaptureCapabilities c;
  c.supportsFocusTracking = requireBool(json, "supportsFocusTracking");
  c.supportsWindowTitleTracking = requireBool(json, "supportsWindowTitleTracking");
  c.supportsIdleTracking = requireBool(json, "supportsIdleTracking");
  c.supportsLockTracking = requireBool(json, "supportsLockTracking");
  c.supportsWorkspaceTracking = requireBool(json, "supportsWorkspaceTracking");
  c.supportsFullscreenTracking = requireBool(json, "supportsFullscreenTracking");
  c.supportsUrlTracking = requireBool(json, "supportsUrlTracking");
  c.supportsRedactionAtSource = requireBool(json, "supportsRedactionAtSource");
  c.requiresUserPermission = requireBool(json, "requiresUserPermission");
  c.requiresExternalHelper = requireBool(json, "requiresExternalHelper");
  c.supportsActiveWindowScreenshot = boolOr(json, "supportsActiveWindowScreenshot", false);
  c.screenshotAvailability =
      optionalEnum<ScreenshotAvailability>(json, "screenshotAvailability").value_or(ScreenshotAvailability::unsupported);
  c.lifecycleSources = lifecycleSourcesFromJson(json);
  return c;
}

Json CaptureAgentHello::toJson() const {
  Json json = Json::object();
  json["protocolVersion"] = protocolVersion;
  json["agentId"] = agentId;
  json["agentVersion"] = agentVersion;
  json["platformFamily"] = std::string(enumName(platformFamily));
  json["desktopFamily"] = std::string(enumName(desktopFamily));
  json["sessionType"] = std::string(enumName(sessionType));
  json["installPath"] = installPath;
  json["bootSessionId"] = bootSessionId;
  json["capabilities"] = capabilitiesToJson(capabilities);
  json["health"] = std::string(enumName(health));
  return json;
}

CaptureAgentHello CaptureAgentHello::fromJson(const Json& json) {
  requireObject(json, "hello");
  CaptureAgentHello hello;
  hello.protocolVersion = requireTruncatedInteger(json, "protocolVersion");
  hello.agentId = requireText(json, "agentId");
  hello.agentVersion = requireText(json, "agentVersion");
  hello.platformFamily = requireEnum<ProtocolFamily>(json, "platformFamily");
  hello.desktopFamily = requireEnum<DesktopFamily>(json, "desktopFamily");
  hello.sessionType = requireEnum<CaptureAgentSessionType>(json, "sessionType");
  hello.installPath = requireText(json, "installPath");
  hello.bootSessionId = requireText(json, "bootSessionId");
  const Json* capabilities = presentMember(json, "capabilities");
  if (capabilities == nullptr) throw TypeError("capabilities must be an object");
  hello.capabilities = capabilitiesFromJson(*capabilities);
  hello.health = requireEnum<CaptureAgentHealthState>(json, "health");
  return hello;
}

Json CaptureAgentControlAck::toJson() const {
  Json json = Json::object();
  json["requestId"] = requestId;
  json["command"] = std::string(enumName(command));
  json["accepted"] = accepted;
  json["health"] = std::string(enumName(health));
  putIfPresent(json, "message", message);
  return json;
}

CaptureAgentControlAck CaptureAgentControlAck::fromJson(const Json& json) {
  requireObject(json, "acknowledgement");
  CaptureAgentControlAck ack;
  ack.requestId = requireText(json, "requestId");
  ack.command = requireEnum<CaptureAgentControlCommand>(json, "command");
  ack.accepted = requireBool(json, "accepted");
  ack.health = requireEnum<CaptureAgentHealthState>(json, "health");
  ack.message = optionalText(json, "message");
  return ack;
}

}  // namespace qv::tracking
