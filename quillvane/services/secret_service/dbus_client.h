// DBusClient: the few message-bus operations the keyring readiness check needs
// (method calls, signal subscriptions, close), behind an interface so the
// timing rules can be exercised on virtual time. Calls are asynchronous on the
// GLib main loop; a failed call throws DBusError with the bus's error name.
// Destroying a waiting call task cancels the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "quillvane/services/secret_service/variant.h"

namespace qv::secret_service {

inline constexpr char kBusName[] = "org.freedesktop.DBus";
inline constexpr char kBusPath[] = "/org/freedesktop/DBus";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

inline constexpr char kErrorAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kErrorServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr char kErrorNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

// An error as the bus or a peer reported it: its D-Bus error name and message.
class DBusError : public std::runtime_error {
 public:
  DBusError(std::string name, std::string message);

  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  bool isAccessDenied() const { return name_ == kErrorAccessDenied; }
  bool isServiceUnknown() const { return name_ == kErrorServiceUnknown; }

 private:
  std::string name_;
  std::string message_;
};

struct DBusMethodCall {
  std::string destination;
  std::string objectPath;
  std::string interfaceName;
  std::string member;
  Variant arguments;  // a tuple, or empty for no arguments
};

struct DBusSignalMatch {
  std::string sender;
  std::string interfaceName;
  std::string member;
  std::string objectPath;
};

class DBusClient {
 public:
  using SignalHandler = std::function<void(const Variant& parameters)>;
  using SubscriptionId = std::uint64_t;

  virtual ~DBusClient() = default;

  // The reply's body (a tuple, "()" when empty). Throws DBusError.
  virtual Task<Variant> call(DBusMethodCall call) = 0;
  // The handler runs on the loop for every matching signal until unsubscribed.
  virtual SubscriptionId subscribeSignal(DBusSignalMatch match, SignalHandler handler) = 0;
  virtual void unsubscribeSignal(SubscriptionId id) = 0;
  // Ends the connection; later calls fail.
  virtual Task<void> close() = 0;
};

// The unique name owning `name`, or none.
Task<std::optional<std::string>> nameOwner(DBusClient& client, std::string name);
// Asks the bus to start the service that provides `name`.
Task<void> startServiceByName(DBusClient& client, std::string name);
// One property through org.freedesktop.DBus.Properties.Get, unboxed.
Task<Variant> getProperty(DBusClient& client, std::string destination, std::string objectPath,
                          std::string interfaceName, std::string property);

// A private connection to the session bus (never the process-wide shared one,
// so closing it leaves other users of the bus alone). Throws DBusError.
Task<std::shared_ptr<DBusClient>> openSessionBusClient();
// A private connection to the message bus at `address`. Throws DBusError.
Task<std::shared_ptr<DBusClient>> openBusClient(std::string address);

}  // namespace qv::secret_service
