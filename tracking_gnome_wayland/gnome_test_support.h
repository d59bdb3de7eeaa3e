// Test support for the GNOME capture pieces against the fake service: the
// service's events, hellos and frames, and waiting on the loop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/sleep.h"
#include "base/async/task.h"
#include "testing/fakes/host_integration/fake_host_integration_service.h"

namespace qv::tracking::gnome_test {

using testing::FakeHostIntegrationService;
using testing::FakeJson;

// Waits on the loop until `condition` holds; fails the wait after 20 s.
inline Task<void> until(std::function<bool()> condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) co_await sleepFor(std::chrono::milliseconds(10));
  if (!condition()) throw std::runtime_error("the condition never held");
}

inline FakeJson focusPayload(const std::string& window, const std::string& caption = "report.txt") {
  return FakeJson{{"kind", "focusChanged"},
                  {"observedAt", "2026-12-17T08:00:00Z"},
                  {"window",
                   {{"internalId", window},
                    {"resourceClass", "org.example.Editor"},
                    {"appName", "Editor"},
                    {"caption", caption}}}};
}

// A hello with every capability the host needs to call itself healthy.
inline FakeJson fullHello(const std::string& bootId = "boot-fake-0001") {
  FakeJson hello = FakeHostIntegrationService::defaultHello();
  hello["bootSessionId"] = bootId;
  hello["capabilities"]["supportsWorkspaceTracking"] = true;
  hello["capabilities"]["supportsFullscreenTracking"] = true;
  return hello;
}

inline std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A JPEG whose frame header says width x height.
inline std::string jpegOf(int width, int height) {
  return bytesOf({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF,
                  0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xDA, 0x00, 0x08, 0x03, 0x01,
                  0x00, 0x02, 0x11, 0x00, 0x12, 0x34, 0xFF, 0xD9});
}

// The fake's answer to "capture" with a 640 x 480 frame whose header agrees.
inline std::optional<testing::FakeHostIntegrationReply> agreeingCapture(const FakeJson& request) {
  if (request.value("type", "") != "capture") return std::nullopt;
  const std::string requestId = request.value("requestId", "");
  return testing::FakeHostIntegrationReply{
      FakeJson{{"type", "screenshot"},
               {"requestId", requestId},
               {"result",
                {{"reqId", requestId},
                 {"status", "captured"},
                 {"capturedAt", "2026-12-17T08:00:01Z"},
                 {"windowUuid", request.value("windowUuid", "")},
                 {"width", 640},
                 {"height", 480},
                 {"encoding", "jpeg"}}}},
      jpegOf(640, 480)};
}

}  // namespace qv::tracking::gnome_test
