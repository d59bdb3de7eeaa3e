// What the optional URL status needs of the host-integration service: one
// short-lived, authenticated loopback connection that answers its hello and
// reads or switches the desktop's browser accessibility. A connector makes
// a new connection per status read; an empty connector reads as a service
// that is not running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "tracking_contracts/capture_agent_hello.h"

namespace qv::tracking {
struct LinuxHostIntegrationLoopbackClientOptions;
}  // namespace qv::tracking

namespace qv::autotracking {

// The capture-agent protocol version a hello must carry.
inline constexpr std::int64_t kHostIntegrationProtocolVersion = 4;

struct QuillvaneAutotrackingHostIntegrationHello {
  std::optional<std::int64_t> protocolVersion;
  std::optional<tracking::CaptureAgentHello> hello;
  std::optional<std::string> failure;  // absent on success

  bool isProtocolCompatible() const {
    return !failure && protocolVersion == kHostIntegrationProtocolVersion;
  }
};

// The service's reply to an accessibility request.
struct QuillvaneAutotrackingHostAccessibilityReply {
  bool busAvailable = false;
  bool known = false;
  bool enabled = false;
  bool readerAvailable = false;
  bool settingChanged = false;
  bool accessibilityControllable = false;
  std::optional<std::string> message;
};

enum class QuillvaneAutotrackingAccessibilityOperation { read, enable, disable };

class QuillvaneAutotrackingHostIntegrationConnection {
 public:
  virtual ~QuillvaneAutotrackingHostIntegrationConnection() = default;
  // Connects and authenticates; never throws: a failure is in the answer.
  virtual Task<QuillvaneAutotrackingHostIntegrationHello> connect() = 0;
  // Throws when the request fails or its reply does not fit.
  virtual Task<QuillvaneAutotrackingHostAccessibilityReply> accessibility(
      QuillvaneAutotrackingAccessibilityOperation operation) = 0;
  // Idempotent.
  virtual void close() = 0;
};

using QuillvaneAutotrackingHostIntegrationConnector =
    std::function<std::unique_ptr<QuillvaneAutotrackingHostIntegrationConnection>()>;

// Each connection is a new authenticated loopback client made with these
// options (it throws when they are invalid, as the client does).
QuillvaneAutotrackingHostIntegrationConnector loopbackHostIntegrationConnector(
    const tracking::LinuxHostIntegrationLoopbackClientOptions& options);
// The loopback client with its defaults: the service's fixed port and the
// token file the process environment names.
QuillvaneAutotrackingHostIntegrationConnector builtInHostIntegrationConnector();

}  // namespace qv::autotracking
