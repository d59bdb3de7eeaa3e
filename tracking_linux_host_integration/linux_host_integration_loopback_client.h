// The client of the host-integration service: one authenticated TCP
// connection to 127.0.0.1, through which the GNOME capture host, the KDE
// loopback transport, screenshots and the engine's host-integration status
// reach the service. Everything the service says is peer input: bounded,
// checked and, when it breaks the protocol, the end of the connection.
//
// One client serves one connection and is never reconnected: connect()
// starts it once, every later call returns the same handshake, and after
// the connection ends each request is answered locally with
// "loopback connection is closed". An owner that wants a new connection
// makes a new client. Calls are made on the loop; no operation blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/env/environment.h"
#include "base/time/instant.h"
#include "quillvane_crypto/random_source.h"
#include "tracking_contracts/capture_agent_hello.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/screenshot_records.h"
#include "tracking_linux_host_integration/loopback_event_stream.h"
#include "tracking_linux_host_integration/loopback_frame.h"
#include "tracking_linux_host_integration/loopback_protocol.h"
#include "tracking_linux_host_integration/loopback_socket.h"

namespace qv::tracking {

// The outcome of connect(): the service's hello, or why there is none.
struct LinuxHostIntegrationHandshake {
  std::optional<std::int64_t> protocolVersion{};
  std::optional<CaptureAgentHello> hello{};
  // The hello's "lifecycleState" when it is an object (the KDE host's
  // first event).
  std::optional<Json> lifecycleState{};
  // Present exactly when the handshake failed; a text for health reasons,
  // never holding the secret or a proof.
  std::optional<std::string> failure{};

  bool isProtocolCompatible() const {
    return !failure && protocolVersion == kCaptureAgentProtocolVersion;
  }
  static LinuxHostIntegrationHandshake failed(std::string failure) {
    LinuxHostIntegrationHandshake handshake;
    handshake.failure = std::move(failure);
    return handshake;
  }
};

// An observation pushed by the service; sequences of one connection grow
// by exactly one.
struct LinuxHostIntegrationEvent {
  std::int64_t sequence = 0;
  Json payload;  // an object
};

struct LinuxHostAccessibilityStatus {
  bool busAvailable = false;
  bool known = false;
  bool enabled = false;
  bool readerAvailable = false;
  bool settingChanged = false;
  bool accessibilityControllable = false;  // false when the reply omits it
  std::optional<std::string> message{};
};

using LinuxHostIntegrationEventStream = LoopbackEventStream<LinuxHostIntegrationEvent>;

// The event stream seen as its payloads. It shares the one listen of the
// sequenced stream it maps.
class LinuxHostIntegrationPayloadStream {
 public:
  explicit LinuxHostIntegrationPayloadStream(std::shared_ptr<LinuxHostIntegrationEventStream> events)
      : events_(std::move(events)) {}
  LoopbackStreamSubscription listen(LoopbackStreamListener<Json> listener);

 private:
  std::shared_ptr<LinuxHostIntegrationEventStream> events_;
};

struct LinuxHostIntegrationLoopbackClientOptions {
  // Anything but "127.0.0.1" is refused (ArgumentError on "host").
  std::string host{kLoopbackHost};
  // 1 to 65535, else ArgumentError on "port".
  int port = kDefaultLoopbackPort;
  // Default: defaultTokenFile(environment).
  std::optional<std::filesystem::path> tokenFile{};
  // Read at construction only. Default: the process environment.
  const Environment* environment = nullptr;
  // Default: connectLoopbackTcpSocket.
  LoopbackSocketConnector connectSocket{};
  // Default: the process's secure generator.
  std::shared_ptr<crypto::RandomSource> secureRandom{};
  Duration connectTimeout = kDefaultLoopbackConnectTimeout;
  Duration requestTimeout = kDefaultLoopbackRequestTimeout;
};

class LinuxHostIntegrationLoopbackClient {
 public:
  using Options = LinuxHostIntegrationLoopbackClientOptions;

  explicit LinuxHostIntegrationLoopbackClient(Options options = {});
  // Closes the client; tasks still running keep its state alive and end
  // with their local answers.
  ~LinuxHostIntegrationLoopbackClient();
  LinuxHostIntegrationLoopbackClient(const LinuxHostIntegrationLoopbackClient&) = delete;
  LinuxHostIntegrationLoopbackClient& operator=(const LinuxHostIntegrationLoopbackClient&) = delete;

  // The token file a client uses when none is given (loopback_token.h).
  static std::filesystem::path defaultTokenFile(const Environment& environment);

  // "127.0.0.1:47651" with the defaults.
  std::string endpoint() const;

  // Reads the token, connects within connectTimeout and authenticates both
  // sides within connectTimeout + requestTimeout. Never throws: a failure is
  // the handshake's failure text ("client is closed", "loopback connection
  // failed: " + cause, or the reason the connection ended while
  // handshaking). Concurrent and later calls share the first handshake.
  Task<LinuxHostIntegrationHandshake> connect();

  // The pushed events; one listener for the life of the client (this and
  // events() together). Events that arrive before it attaches are kept for
  // it, within a bound whose breach ends the connection with "loopback
  // input exceeded bounds". The stream ends with the connection: with a
  // StateError carrying the reason, or without an error after close().
  std::shared_ptr<LinuxHostIntegrationEventStream> sequencedEvents() const;
  LinuxHostIntegrationPayloadStream events() const;

  // Every request first awaits connect(). Transport problems never throw:
  // they come back as the local answers documented with each operation.

  // The service's health; a degraded, not accepted acknowledgement whose
  // message says why when there is no usable reply.
  Task<CaptureAgentControlAck> healthProbe();
  // The active window's frame (helper_shot_result.h for the checks). Never
  // throws.
  Task<ScreenshotResult> captureActiveWindow(std::string cacheKey, std::string windowUuid);
  // Whether the service accepted the acknowledgement; false, unsent, for an
  // empty delivery id or one longer than 256 characters.
  Task<bool> acknowledgeEvent(std::string deliveryId);
  // The desktop's accessibility switch. These throw FormatError
  // "accessibility response id did not match" or "malformed accessibility
  // status reply" when the reply does not fit (a local answer included).
  Task<LinuxHostAccessibilityStatus> readAccessibilityStatus();
  Task<LinuxHostAccessibilityStatus> enableAccessibility();
  Task<LinuxHostAccessibilityStatus> disableAccessibility();

  // Closes the socket and ends the event stream without an error;
  // idempotent. Requests still waiting end by their own time-out.
  void close();

 private:
  class Impl;

  Task<LinuxHostAccessibilityStatus> accessibility(std::string operation);

  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::tracking
