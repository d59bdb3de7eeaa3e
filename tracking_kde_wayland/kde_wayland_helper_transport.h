// How the KDE capture host reaches the KWin observer, and how it chooses
// when nobody says: inside a sandbox (Flatpak, a snap that is not classic)
// only the host-integration service can see KWin, and elsewhere the service
// is used once its token file exists; otherwise the helper executable runs
// as a child. Detection never picks the helper application on D-Bus.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.h"
#include "tracking_contracts/enum_names.h"

namespace qv::tracking {

enum class KdeWaylandHelperTransport { subprocess, loopback, appDbus };

template <>
struct EnumNames<KdeWaylandHelperTransport> {
  static constexpr std::string_view typeName = "KdeWaylandHelperTransport";
  static constexpr std::array<std::string_view, 3> names = {"subprocess", "loopback", "appDbus"};
};

// The transport for this environment (FLATPAK_ID, SNAP with
// "$SNAP/meta/snap.yaml", the host-integration token file).
KdeWaylandHelperTransport detectKdeWaylandHelperTransport(const Environment& environment);

// Whether snap.yaml text declares "confinement: classic" on a line of its own.
bool snapYamlDeclaresClassicConfinement(std::string_view yaml);

// The transport of its name; none for another text.
std::optional<KdeWaylandHelperTransport> kdeWaylandHelperTransportNamed(std::string_view name);

}  // namespace qv::tracking
