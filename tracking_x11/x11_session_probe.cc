#include "tracking_x11/x11_session_probe.h"

#include <dlfcn.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "base/async/combinators.h"
#include "base/text/type_name.h"
#include "tracking_x11/x11_native_client.h"

namespace qv::tracking {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isSetAndNotEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::optional<std::string> lowerCased(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return lowerCase(*value);
}

Task<BusValue> readSessionProperty(std::shared_ptr<SystemBusConnection> bus, std::string path, std::string name) {
  BusValue arguments(g_variant_ref_sink(g_variant_new("(ss)", kLogindSessionInterface, name.c_str())));
  Task<BusValue> get =
      callBus(std::move(bus), kLogindBusName, std::move(path), "org.freedesktop.DBus.Properties", "Get", arguments, "(v)");
  BusValue boxed = co_await std::move(get);
  GVariant* value = nullptr;
  g_variant_get(boxed.get(), "(v)", &value);
  co_return BusValue(value);
}

const GVariant* expectType(const BusValue& value, const char* type, const char* property) {
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE(type))) {
    throw LogindBusError(std::string(property) + " is not of type " + type + " but " +
                         g_variant_get_type_string(value.get()));
  }
  return value.get();
}

}  // namespace

std::optional<std::string> X11SessionProbeResult::unavailableReason() const {
  if (availability == X11SessionAvailability::available) return std::nullopt;
  return std::string(enumName(availability));
}

Task<X11LogindSessionProperties> loadX11LogindSessionProperties(std::string sessionId) {
  std::shared_ptr<SystemBusConnection> bus = co_await openSystemBus();
  Task<std::string> lookup = logindSessionPath(bus, std::move(sessionId));
  const std::string sessionPath = co_await std::move(lookup);
  std::vector<Task<BusValue>> reads;
  for (const char* name : {"Type", "Active", "Remote", "User", "Class"}) {
    reads.push_back(readSessionProperty(bus, sessionPath, name));
  }
  Task<std::vector<BusValue>> all = whenAll(std::move(reads));
  std::vector<BusValue> values = co_await std::move(all);
  X11LogindSessionProperties properties;
  properties.type = g_variant_get_string(const_cast<GVariant*>(expectType(values[0], "s", "Type")), nullptr);
  properties.active = g_variant_get_boolean(const_cast<GVariant*>(expectType(values[1], "b", "Active"))) != 0;
  properties.remote = g_variant_get_boolean(const_cast<GVariant*>(expectType(values[2], "b", "Remote"))) != 0;
  guint32 user = 0;
  const gchar* userPath = nullptr;
  g_variant_get(const_cast<GVariant*>(expectType(values[3], "(uo)", "User")), "(u&o)", &user, &userPath);
  properties.user = user;
  properties.sessionClass = g_variant_get_string(const_cast<GVariant*>(expectType(values[4], "s", "Class")), nullptr);
  bus->close();
  co_return properties;
}

bool x11DisplayAcceptsConnection(const std::string& displayName) {
  try {
    auto client = X11NativeClient::tryOpen(displayName);
    if (!client) return false;
    client->close();
    return true;
  } catch (...) {
    return false;
  }
}

std::uint32_t x11ProcessUserId() {
  using GetUid = unsigned (*)();
  auto getuidFunction = reinterpret_cast<GetUid>(dlsym(RTLD_DEFAULT, "getuid"));
  if (getuidFunction == nullptr) throw std::runtime_error("getuid is not available in this process");
  return getuidFunction();
}

std::string x11ErrorDiagnostic(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return shortTypeName(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown: unknown error";
  }
}

X11SessionEligibilityProbe::X11SessionEligibilityProbe(X11SessionEligibilityProbeOptions options)
    : options_(std::move(options)) {
  if (!options_.environment) options_.environment = std::make_shared<SystemEnvironment>();
  if (!options_.userId) options_.userId = &x11ProcessUserId;
  if (!options_.canConnect) options_.canConnect = &x11DisplayAcceptsConnection;
  if (!options_.loadSession) options_.loadSession = &loadX11LogindSessionProperties;
}

Task<X11SessionProbeResult> X11SessionEligibilityProbe::probe() const {
  const Environment& environment = *options_.environment;
  X11SessionProbeResult result;
  result.display = environment.get("DISPLAY");
  result.xdgCurrentDesktop = environment.get("XDG_CURRENT_DESKTOP");
  result.xdgSessionType = lowerCased(environment.get("XDG_SESSION_TYPE"));
  auto verdict = [&result](X11SessionAvailability availability) {
    result.availability = availability;
    return result;
  };
  if (result.xdgSessionType == "wayland" || isSetAndNotEmpty(environment.get("WAYLAND_DISPLAY"))) {
    co_return verdict(X11SessionAvailability::waylandSession);
  }
  if (!isSetAndNotEmpty(result.display)) co_return verdict(X11SessionAvailability::missingDisplay);
  const auto sessionId = environment.get("XDG_SESSION_ID");
  if (!isSetAndNotEmpty(sessionId)) co_return verdict(X11SessionAvailability::missingSession);

  std::optional<X11LogindSessionProperties> session;
  try {
    // withTimeout destroys the load at the time-out, which closes its bus
    // connection and cancels the call in flight.
    Task<X11LogindSessionProperties> load = options_.loadSession(*sessionId);
    Task<X11LogindSessionProperties> bounded = withTimeout(std::move(load), options_.logindTimeout);
    session = co_await std::move(bounded);
  } catch (...) {
    result.diagnostic = x11ErrorDiagnostic(std::current_exception());
  }
  if (!session) co_return verdict(X11SessionAvailability::unprovenSessionIdentity);

  if (lowerCase(session->type) != "x11" || result.xdgSessionType != "x11") {
    co_return verdict(X11SessionAvailability::unprovenSessionType);
  }
  if (!session->active) co_return verdict(X11SessionAvailability::inactiveSession);
  if (session->remote) co_return verdict(X11SessionAvailability::remoteSession);
  bool sameUser = false;
  try {
    sameUser = session->user == options_.userId();
  } catch (...) {
  }
  if (!sameUser) co_return verdict(X11SessionAvailability::wrongUser);
  if (lowerCase(session->sessionClass) != "user") co_return verdict(X11SessionAvailability::nongraphicalSession);
  if (!options_.canConnect(*result.display)) co_return verdict(X11SessionAvailability::unreachableDisplay);
  result.xdgSessionType = lowerCase(session->type);
  co_return verdict(X11SessionAvailability::available);
}

X11SessionProbe::X11SessionProbe(std::shared_ptr<const Environment> environment, X11DisplayConnectionCheck canConnect)
    : environment_(environment ? std::move(environment) : std::make_shared<SystemEnvironment>()),
      can_connect_(canConnect ? std::move(canConnect) : X11DisplayConnectionCheck(&x11DisplayAcceptsConnection)) {}

X11SessionProbeResult X11SessionProbe::probe() const {
  X11SessionProbeResult result;
  result.xdgSessionType = lowerCased(environment_->get("XDG_SESSION_TYPE"));
  result.display = environment_->get("DISPLAY");
  result.xdgCurrentDesktop = environment_->get("XDG_CURRENT_DESKTOP");
  const bool waylandDisplay = isSetAndNotEmpty(environment_->get("WAYLAND_DISPLAY"));
  if (result.xdgSessionType == "wayland" || (!isSetAndNotEmpty(result.xdgSessionType) && waylandDisplay)) {
    result.availability = X11SessionAvailability::waylandSession;
    return result;
  }
  if (!isSetAndNotEmpty(result.display)) {
    result.display.reset();
    result.availability = X11SessionAvailability::missingDisplay;
    return result;
  }
  if (result.xdgSessionType != "x11") {
    result.availability = X11SessionAvailability::unprovenSessionType;
  } else if (!can_connect_(*result.display)) {
    result.availability = X11SessionAvailability::unreachableDisplay;
  } else {
    result.availability = X11SessionAvailability::available;
  }
  return result;
}

}  // namespace qv::tracking
