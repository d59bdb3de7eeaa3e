// A Secret Service that follows a script, for the answers a real keyring will
// not give on demand: no default collection, a prompt that never completes, a
// prompt result of the wrong type, a service that vanishes mid-exchange, and
// the desktop portal's secret interface. It speaks real D-Bus on a bus of the
// test's own (its own connection, method and property dispatch checked by
// GDBus against the interface XML) and records every call it receives.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/services/secret_service/secret_service_names.h"
#include "quillvane/services/secret_service/variant.h"

namespace qv::secret_service::testing {

inline constexpr char kScriptedCollection[] = "/org/freedesktop/secrets/collection/login";
inline constexpr char kScriptedPrompt[] = "/org/freedesktop/secrets/prompt/p1";

class ScriptedSecretService {
 public:
  struct Script {
    bool ownSecretService = true;
    // What ReadAlias("default") answers; "/" for none.
    std::string defaultAlias = kScriptedCollection;
    bool locked = true;
    // Replaces the Unlock reply ("(aoo)") when set.
    std::optional<Variant> unlockReply;
    // Prompt behaviour: never complete, or complete with these values.
    bool promptStalls = false;
    bool promptDismissed = false;
    // The Completed result ("v" content); default: the collection in a list.
    std::optional<Variant> promptResult;
    bool promptUnlocks = true;
    // Emit Completed before answering the Prompt call.
    bool completeBeforePromptReply = false;
    // Give up the service name while answering the first ReadAlias.
    bool vanishOnFirstReadAlias = false;
    // When set, also own the portal with a Secret "version" of this value.
    std::optional<Variant> portalVersion;
  };

  struct ReceivedCall {
    std::string member;
    std::string objectPath;
    std::string destination;
  };

  ScriptedSecretService(const std::string& busAddress, Script script) : script_(std::move(script)) {
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    connection_ = g_dbus_connection_new_for_address_sync(busAddress.c_str(), flags, nullptr, nullptr, &error);
    check(error);
    node_ = g_dbus_node_info_new_for_xml(introspection().c_str(), &error);
    check(error);
    if (script_.ownSecretService) {
      registerObject(kSecretServicePath, kServiceInterface);
      if (script_.defaultAlias != kNoObject) registerObject(script_.defaultAlias, kCollectionInterface);
      registerObject(kScriptedPrompt, kPromptInterface);
      requestName(kSecretServiceName);
    }
    if (script_.portalVersion) {
      registerObject(kPortalPath, kPortalSecretInterface);
      requestName(kPortalName);
    }
  }

  ~ScriptedSecretService() {
    for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }

  ScriptedSecretService(const ScriptedSecretService&) = delete;
  ScriptedSecretService& operator=(const ScriptedSecretService&) = delete;

  std::string uniqueName() const { return g_dbus_connection_get_unique_name(connection_); }
  const std::vector<ReceivedCall>& calls() const { return calls_; }
  std::size_t count(std::string_view member) const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const ReceivedCall& call) { return call.member == member; }));
  }
  bool locked() const { return script_.locked; }

 private:
  static void check(GError* error) {
    if (error == nullptr) return;
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("Scripted Secret Service: " + message);
  }

  std::string introspection() const {
    const std::string version_type = script_.portalVersion ? script_.portalVersion->typeString() : "u";
    return R"(<node>
      <interface name="org.freedesktop.Secret.Service">
        <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
        <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/>
          <arg type="o" direction="out"/></method>
      </interface>
      <interface name="org.freedesktop.Secret.Collection">
        <property name="Locked" type="b" access="read"/>
      </interface>
      <interface name="org.freedesktop.Secret.Prompt">
        <method name="Prompt"><arg type="s" direction="in"/></method>
        <method name="Dismiss"/>
        <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
      </interface>
      <interface name="org.freedesktop.portal.Secret">
        <property name="version" type=")" +
           version_type + R"(" access="read"/>
      </interface>
    </node>)";
  }

  void registerObject(const std::string& path, const char* interface_name) {
    static const GDBusInterfaceVTable vtable = {&ScriptedSecretService::onMethodCall,
                                                &ScriptedSecretService::onGetProperty, nullptr, {}};
    GError* error = nullptr;
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, interface_name);
    guint id = g_dbus_connection_register_object(connection_, path.c_str(), info, &vtable, this, nullptr, &error);
    check(error);
    registrations_.push_back(id);
  }

  void requestName(const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u /* do not queue */), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    check(error);
    g_variant_unref(reply);
  }

  void releaseName(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  void emitCompleted(bool dismissed, GVariant* result) {
    g_dbus_connection_emit_signal(connection_, nullptr, kScriptedPrompt, kPromptInterface, "Completed",
                                  g_variant_new("(bv)", dismissed, result), nullptr);
  }

  GVariant* defaultPromptResult() const {
    const char* objects[] = {script_.defaultAlias.c_str()};
    return g_variant_new_objv(objects, 1);
  }

  void answer(const std::string& member, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (member == "ReadAlias") {
      if (script_.vanishOnFirstReadAlias && count("ReadAlias") == 1) releaseName(kSecretServiceName);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", script_.defaultAlias.c_str()));
    } else if (member == "Unlock") {
      answerUnlock(parameters, invocation);
    } else if (member == "Prompt") {
      answerPrompt(invocation);
    } else if (member == "Dismiss") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      emitCompleted(true, g_variant_new_string(""));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown.");
    }
  }

  void answerUnlock(GVariant*, GDBusMethodInvocation* invocation) {
    if (script_.unlockReply) {
      g_dbus_method_invocation_return_value(invocation, script_.unlockReply->get());
    } else if (!script_.locked) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aoo)", defaultPromptResult(), kNoObject));
    } else {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), kScriptedPrompt));
    }
  }

  void answerPrompt(GDBusMethodInvocation* invocation) {
    if (!script_.completeBeforePromptReply) g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!script_.promptStalls) {
      if (!script_.promptDismissed && script_.promptUnlocks) script_.locked = false;
      GVariant* result = script_.promptResult ? script_.promptResult->get() : defaultPromptResult();
      emitCompleted(script_.promptDismissed, result);
    }
    if (script_.completeBeforePromptReply) g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void onMethodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ScriptedSecretService*>(data);
    GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
    const char* destination = g_dbus_message_get_destination(message);
    self->calls_.push_back({member, path, destination != nullptr ? destination : ""});
    self->answer(member, parameters, invocation);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                 const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<ScriptedSecretService*>(data);
    self->calls_.push_back({std::string("Get:") + property, path, ""});
    if (std::string_view(property) == "Locked") return g_variant_new_boolean(self->script_.locked);
    return g_variant_ref(self->script_.portalVersion->get());
  }

  Script script_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> registrations_;
  std::vector<ReceivedCall> calls_;
};

}  // namespace qv::secret_service::testing
