// host_integration_probe [--port N]: connects to the host-integration service
// with the default token file, prints "authenticated protocol=<n>
// desktop=<family>" or the handshake's failure, then one health probe.
// Exit status: 0 authenticated, 1 not, 2 bad usage.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/async/run.h"
#include "base/env/environment.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace {

using qv::tracking::LinuxHostIntegrationLoopbackClient;

bool parsePort(int argc, char** argv, int& port) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument != "--port" || i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (error != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) return false;
  }
  return true;
}

qv::Task<int> probe(int port) {
  qv::SystemEnvironment environment;
  LinuxHostIntegrationLoopbackClient::Options options;
  options.port = port;
  options.environment = &environment;
  LinuxHostIntegrationLoopbackClient client(std::move(options));
  const qv::tracking::LinuxHostIntegrationHandshake handshake = co_await client.connect();
  if (handshake.failure) {
    std::cout << *handshake.failure << "\n";
  } else {
    std::cout << "authenticated protocol=" << handshake.protocolVersion.value_or(0)
              << " desktop=" << qv::tracking::enumName(handshake.hello->desktopFamily) << "\n";
  }
  const qv::tracking::CaptureAgentControlAck health = co_await client.healthProbe();
  std::cout << "health " << qv::tracking::enumName(health.health) << " accepted=" << (health.accepted ? "true" : "false");
  if (health.message) std::cout << " message=" << *health.message;
  std::cout << "\n";
  client.close();
  co_return handshake.failure ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = qv::tracking::kDefaultLoopbackPort;
  if (!parsePort(argc, argv, port)) {
    std::cerr << "usage: host_integration_probe [--port N]\n";
    return 2;
  }
  return qv::runTask(probe(port));
}
