#include "quillvane_autotracking/quillvane_autotracking_host_integration.h"

#include <utility>

#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace qv::autotracking {
namespace {

using tracking::LinuxHostAccessibilityStatus;
using tracking::LinuxHostIntegrationHandshake;
using tracking::LinuxHostIntegrationLoopbackClient;

QuillvaneAutotrackingHostAccessibilityReply replyFrom(const LinuxHostAccessibilityStatus& status) {
  QuillvaneAutotrackingHostAccessibilityReply reply;
  reply.busAvailable = status.busAvailable;
  reply.known = status.known;
  reply.enabled = status.enabled;
  reply.readerAvailable = status.readerAvailable;
  reply.settingChanged = status.settingChanged;
  reply.accessibilityControllable = status.accessibilityControllable;
  reply.message = status.message;
  return reply;
}

class LoopbackConnection final : public QuillvaneAutotrackingHostIntegrationConnection {
 public:
  explicit LoopbackConnection(tracking::LinuxHostIntegrationLoopbackClientOptions options)
      : client_(std::make_shared<LinuxHostIntegrationLoopbackClient>(std::move(options))) {}
  ~LoopbackConnection() override { client_->close(); }

  // The tasks hold the client, so a connection dropped mid-request leaves
  // nothing dangling.
  Task<QuillvaneAutotrackingHostIntegrationHello> connect() override { return handshakeOf(client_); }

  Task<QuillvaneAutotrackingHostAccessibilityReply> accessibility(
      QuillvaneAutotrackingAccessibilityOperation operation) override {
    return accessibilityOf(client_, operation);
  }

  void close() override { client_->close(); }

 private:
  static Task<QuillvaneAutotrackingHostIntegrationHello> handshakeOf(
      std::shared_ptr<LinuxHostIntegrationLoopbackClient> client) {
    Task<LinuxHostIntegrationHandshake> connecting = client->connect();
    const LinuxHostIntegrationHandshake handshake = co_await std::move(connecting);
    QuillvaneAutotrackingHostIntegrationHello hello;
    hello.protocolVersion = handshake.protocolVersion;
    hello.hello = handshake.hello;
    hello.failure = handshake.failure;
    co_return hello;
  }

  static Task<QuillvaneAutotrackingHostAccessibilityReply> accessibilityOf(
      std::shared_ptr<LinuxHostIntegrationLoopbackClient> client,
      QuillvaneAutotrackingAccessibilityOperation operation) {
    Task<LinuxHostAccessibilityStatus> asking = operation == QuillvaneAutotrackingAccessibilityOperation::enable
                                                    ? client->enableAccessibility()
                                                : operation == QuillvaneAutotrackingAccessibilityOperation::disable
                                                    ? client->disableAccessibility()
                                                    : client->readAccessibilityStatus();
    const LinuxHostAccessibilityStatus status = co_await std::move(asking);
    co_return replyFrom(status);
  }

  std::shared_ptr<LinuxHostIntegrationLoopbackClient> client_;
};

}  // namespace

QuillvaneAutotrackingHostIntegrationConnector loopbackHostIntegrationConnector(
    const tracking::LinuxHostIntegrationLoopbackClientOptions& options) {
  return [options]() -> std::unique_ptr<QuillvaneAutotrackingHostIntegrationConnection> {
    return std::make_unique<LoopbackConnection>(options);
  };
}

QuillvaneAutotrackingHostIntegrationConnector builtInHostIntegrationConnector() {
  return loopbackHostIntegrationConnector(tracking::LinuxHostIntegrationLoopbackClientOptions{});
}

}  // namespace qv::autotracking
