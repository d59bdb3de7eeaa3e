#include "tracking_kde_wayland/kde_wayland_helper_transport.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tracking_contracts/white_space.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace qv::tracking {
namespace {

// A snap's own metadata is small; anything larger is not read.
constexpr std::size_t kSnapYamlLimit = 1024 * 1024;

std::optional<std::string> readFileOrNull(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(kSnapYamlLimit + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kSnapYamlLimit) return std::nullopt;
  return text;
}

bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

bool snapYamlDeclaresClassicConfinement(std::string_view yaml) {
  constexpr std::string_view kKey = "confinement:";
  std::size_t start = 0;
  while (start <= yaml.size()) {
    std::size_t end = yaml.find_first_of("\r\n", start);
    std::string_view line = yaml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(kKey) && trimWhiteSpace(line.substr(kKey.size())) == "classic") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

KdeWaylandHelperTransport detectKdeWaylandHelperTransport(const Environment& environment) {
  if (nonEmpty(environment.get("FLATPAK_ID"))) return KdeWaylandHelperTransport::loopback;
  if (std::optional<std::string> snap = environment.get("SNAP"); nonEmpty(snap)) {
    std::optional<std::string> yaml = readFileOrNull(std::filesystem::path(*snap) / "meta" / "snap.yaml");
    if (!yaml || !snapYamlDeclaresClassicConfinement(*yaml)) return KdeWaylandHelperTransport::loopback;
  }
  std::error_code error;
  if (std::filesystem::exists(LinuxHostIntegrationLoopbackClient::defaultTokenFile(environment), error)) {
    return KdeWaylandHelperTransport::loopback;
  }
  return KdeWaylandHelperTransport::subprocess;
}

std::optional<KdeWaylandHelperTransport> kdeWaylandHelperTransportNamed(std::string_view name) {
  const auto& names = EnumNames<KdeWaylandHelperTransport>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<KdeWaylandHelperTransport>(i);
  }
  return std::nullopt;
}

}  // namespace qv::tracking
