// Whether this desktop session may be observed: an X11 session (not Wayland,
// not remote, not a text console or greeter), active, of the user who runs
// the application, with a display that accepts a connection. The strict
// probe also reads the session record of logind; the environment probe only
// looks at the environment and the display.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/env/environment.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_x11/logind_bus.h"

namespace qv::tracking {

enum class X11SessionAvailability {
  available,
  waylandSession,
  missingDisplay,
  missingSession,
  unprovenSessionIdentity,
  unprovenSessionType,
  inactiveSession,
  remoteSession,
  wrongUser,
  nongraphicalSession,
  unreachableDisplay,
};

template <>
struct EnumNames<X11SessionAvailability> {
  static constexpr std::string_view typeName = "X11SessionAvailability";
  static constexpr std::array<std::string_view, 11> names = {
      "available",     "waylandSession", "missingDisplay",      "missingSession",
      "unprovenSessionIdentity", "unprovenSessionType", "inactiveSession", "remoteSession",
      "wrongUser",     "nongraphicalSession", "unreachableDisplay"};
};

struct X11SessionProbeResult {
  X11SessionAvailability availability = X11SessionAvailability::available;
  std::optional<std::string> display{};
  // Lower case.
  std::optional<std::string> xdgSessionType{};
  std::optional<std::string> xdgCurrentDesktop{};
  // Only for unprovenSessionIdentity: "<error type>: <error text>".
  std::optional<std::string> diagnostic{};

  std::optional<std::string> unavailableReason() const;
  bool operator==(const X11SessionProbeResult&) const = default;
};

struct X11LogindSessionProperties {
  std::string type;
  bool active = false;
  bool remote = false;
  std::uint32_t user = 0;
  std::string sessionClass;
};

using X11LogindSessionLoader = std::function<Task<X11LogindSessionProperties>(std::string sessionId)>;
using X11DisplayConnectionCheck = std::function<bool(const std::string& displayName)>;
using X11UserIdReader = std::function<std::uint32_t()>;

// GetSession, then Type, Active, Remote, User and Class read together, on a
// system-bus connection of its own that is closed on every path, also when
// the awaiting task is cancelled.
Task<X11LogindSessionProperties> loadX11LogindSessionProperties(std::string sessionId);

// Opens an X11NativeClient on the display and closes it at once.
bool x11DisplayAcceptsConnection(const std::string& displayName);

// The real user id, through getuid found in the running process.
std::uint32_t x11ProcessUserId();

// "<type name>: <text>" of an exception.
std::string x11ErrorDiagnostic(std::exception_ptr error);

struct X11SessionEligibilityProbeOptions {
  std::shared_ptr<const Environment> environment{};
  Duration logindTimeout = kLogindTimeout;
  X11UserIdReader userId{};
  X11DisplayConnectionCheck canConnect{};
  X11LogindSessionLoader loadSession{};
};

class X11SessionEligibilityProbe {
 public:
  // Unset members take the process environment, 2 s, the real user id, the
  // real display check and the logind loader.
  explicit X11SessionEligibilityProbe(X11SessionEligibilityProbeOptions options = {});

  // Never fails: every failure is a verdict. The logind load is cancelled
  // (its bus connection closed) when it runs past the time-out.
  Task<X11SessionProbeResult> probe() const;

 private:
  X11SessionEligibilityProbeOptions options_;
};

class X11SessionProbe {
 public:
  explicit X11SessionProbe(std::shared_ptr<const Environment> environment = nullptr,
                           X11DisplayConnectionCheck canConnect = {});

  X11SessionProbeResult probe() const;

 private:
  std::shared_ptr<const Environment> environment_;
  X11DisplayConnectionCheck can_connect_;
};

}  // namespace qv::tracking
