#include "quillvane/services/secret_service/dbus_client.h"

#include <gio/gio.h>

#include <set>
#include <utility>

#include "base/async/callback_guard.h"
#include "base/process/gio_operation.h"

namespace qv::secret_service {
namespace {

DBusError takeDBusError(GError* error) {
  std::string name;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    name = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
  } else {
    gchar* encoded = g_dbus_error_encode_gerror(error);
    name = encoded;
    g_free(encoded);
  }
  std::string message = error->message;
  g_error_free(error);
  return DBusError(std::move(name), std::move(message));
}

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

struct CallContext {
  GDBusConnection* connection;
  const DBusMethodCall* call;
};

void startCall(void* context, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* call_context = static_cast<CallContext*>(context);
  const DBusMethodCall& call = *call_context->call;
  // No call time-out of our own: the readiness budget bounds every wait.
  g_dbus_connection_call(call_context->connection, orNull(call.destination), call.objectPath.c_str(),
                         orNull(call.interfaceName), call.member.c_str(), call.arguments.get(), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancellable, callback, data);
}

Variant finishCall(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) throw takeDBusError(error);
  return Variant::adopt(reply);
}

void startClose(void* context, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  g_dbus_connection_close(static_cast<GDBusConnection*>(context), cancellable, callback, data);
}

bool finishClose(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  if (!g_dbus_connection_close_finish(G_DBUS_CONNECTION(source), result, &error)) throw takeDBusError(error);
  return true;
}

void startOpen(void* context, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(static_cast<const std::string*>(context)->c_str(), flags, nullptr, cancellable,
                                    callback, data);
}

// Owned, so a connection that arrives after its waiter was cancelled is released.
detail::GObjectPtr<GDBusConnection> finishOpen(GObject*, GAsyncResult* result) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (connection == nullptr) throw takeDBusError(error);
  return detail::GObjectPtr<GDBusConnection>(connection);
}

struct SignalSlot {
  DBusClient::SignalHandler handler;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
              gpointer data) {
  auto* slot = static_cast<SignalSlot*>(data);
  Variant value = Variant::adopt(g_variant_ref(parameters));
  detail::runGuarded([&] { slot->handler(value); }, "D-Bus signal handler");
}

class GDBusClient final : public DBusClient {
 public:
  explicit GDBusClient(GDBusConnection* owned) : connection_(owned) {}
  ~GDBusClient() override {
    for (SubscriptionId id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, static_cast<guint>(id));
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }

  Task<Variant> call(DBusMethodCall call) override {
    CallContext context{connection_, &call};
    co_return co_await detail::GioOperation<Variant>(&startCall, &context, &finishCall);
  }

  SubscriptionId subscribeSignal(DBusSignalMatch match, SignalHandler handler) override {
    guint id = g_dbus_connection_signal_subscribe(
        connection_, orNull(match.sender), orNull(match.interfaceName), orNull(match.member),
        orNull(match.objectPath), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal, new SignalSlot{std::move(handler)},
        [](gpointer data) { delete static_cast<SignalSlot*>(data); });
    subscriptions_.insert(id);
    return id;
  }

  void unsubscribeSignal(SubscriptionId id) override {
    if (subscriptions_.erase(id) > 0) g_dbus_connection_signal_unsubscribe(connection_, static_cast<guint>(id));
  }

  Task<void> close() override {
    if (g_dbus_connection_is_closed(connection_)) co_return;
    co_await detail::GioOperation<bool>(&startClose, connection_, &finishClose);
  }

 private:
  GDBusConnection* connection_;
  std::set<SubscriptionId> subscriptions_;
};

}  // namespace

DBusError::DBusError(std::string name, std::string message)
    : std::runtime_error(name + ": " + message), name_(std::move(name)), message_(std::move(message)) {}

Task<std::optional<std::string>> nameOwner(DBusClient& client, std::string name) {
  // Calls are built in locals: GCC 12 destroys a braced temporary inside a
  // co_await expression twice.
  DBusMethodCall lookup{kBusName, kBusPath, kBusName, "GetNameOwner",
                        Variant::adopt(g_variant_new("(s)", name.c_str()))};
  try {
    Variant reply = co_await client.call(std::move(lookup));
    if (!reply.hasType("(s)")) throw DBusError("org.freedesktop.DBus.Error.InvalidSignature",
                                               "GetNameOwner answered with " + reply.typeString() + ".");
    co_return std::string(g_variant_get_string(reply.child(0).get(), nullptr));
  } catch (const DBusError& error) {
    if (error.name() != kErrorNameHasNoOwner) throw;
  }
  co_return std::nullopt;
}

Task<void> startServiceByName(DBusClient& client, std::string name) {
  DBusMethodCall start{kBusName, kBusPath, kBusName, "StartServiceByName",
                       Variant::adopt(g_variant_new("(su)", name.c_str(), 0u))};
  co_await client.call(std::move(start));
}

Task<Variant> getProperty(DBusClient& client, std::string destination, std::string objectPath,
                          std::string interfaceName, std::string property) {
  DBusMethodCall get{std::move(destination), std::move(objectPath), kPropertiesInterface, "Get",
                     Variant::adopt(g_variant_new("(ss)", interfaceName.c_str(), property.c_str()))};
  Variant reply = co_await client.call(std::move(get));
  if (!reply.hasType("(v)")) throw DBusError("org.freedesktop.DBus.Error.InvalidSignature",
                                             "Properties.Get answered with " + reply.typeString() + ".");
  co_return reply.child(0).unboxed();
}

Task<std::shared_ptr<DBusClient>> openBusClient(std::string address) {
  auto connection =
      co_await detail::GioOperation<detail::GObjectPtr<GDBusConnection>>(&startOpen, &address, &finishOpen);
  co_return std::make_shared<GDBusClient>(connection.release());
}

Task<std::shared_ptr<DBusClient>> openSessionBusClient() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) throw takeDBusError(error);
  std::string text = address;
  g_free(address);
  co_return co_await openBusClient(std::move(text));
}

}  // namespace qv::secret_service
