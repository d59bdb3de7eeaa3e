// A stand-in for the KDE helper application, for tests: owns a bus name on
// the session bus, serves "/App" with the interface "<name>.App" (Hello,
// CaptureActiveWindow, AcknowledgeEvent) and emits its Event signal.
//
//   fake_kde_helper_app --bus-name NAME [--script FILE]
//
// Prints "ready" once the name is owned; ends on SIGTERM, SIGINT or the end
// of its standard input. The script has one directive a line:
//
//   hello TEXT                   the Hello reply string, as is
//   hello-unknown-object N       the first N Hello calls fail UnknownObject
//   hello-error NAME MESSAGE     every Hello fails with the D-Bus error NAME
//   capture shot | other-req | unknown-method | text TEXT | frame NAME | none
//                                CaptureActiveWindow: a 640 x 480 shot for
//                                the requested key, a shot for another key,
//                                the UnknownMethod error, TEXT, a frame of
//                                that kind (test_frames.h) reported as
//                                640 x 480, or no reply
//   ack accepted | refused       the AcknowledgeEvent reply
//   record PATH                  each call appended as "Method<TAB>arg..."
//   event-after-hello N JSON     the Event signal with JSON, 200 ms after the
//                                Nth Hello call
#include <gio/gio.h>
#include <glib-unix.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/frames/test_frames.h"

namespace {

struct Script {
  std::string hello =
      R"({"protocolVersion":4,"agentId":"fake-kde-helper-app","agentVersion":"2.0.0","platformFamily":"wayland",)"
      R"("desktopFamily":"kde","sessionType":"wayland","installPath":"/fake/app","bootSessionId":"boot-app-1",)"
      R"("capabilities":{"supportsFocusTracking":true,"supportsWindowTitleTracking":true,)"
      R"("supportsIdleTracking":true,"supportsLockTracking":true,"supportsWorkspaceTracking":true,)"
      R"("supportsFullscreenTracking":false,"supportsUrlTracking":true,"supportsRedactionAtSource":false,)"
      R"("requiresUserPermission":false,"requiresExternalHelper":true,"supportsActiveWindowScreenshot":true,)"
      R"("screenshotAvailability":"available"},"health":"healthy","appDbusScreenshotCapture":true})";
  int unknownObjectHellos = 0;
  std::string helloErrorName;
  std::string helloErrorMessage;
  std::string capture = "shot";
  std::string captureText;
  std::string ack = "accepted";
  std::string record;
  std::vector<std::pair<int, std::string>> eventsAfterHello;
};

struct App {
  Script script;
  std::string busName;
  std::string interfaceName;
  GDBusConnection* connection = nullptr;
  GMainLoop* loop = nullptr;
  int hellos = 0;
};

App app;

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string shot(const std::string& key, const std::string& uuidJson, const std::string& frame = "real") {
  std::string uuid;
  std::string::size_type at = uuidJson.find("\"windowUuid\":\"");
  if (at != std::string::npos) {
    at += 14;
    uuid = uuidJson.substr(at, uuidJson.find('"', at) - at);
  }
  return "{\"reqId\":" + jsonString(key) + ",\"status\":\"captured\",\"bytes\":\"" + base64(qv::test::frameNamed(frame)) +
         "\",\"capturedAt\":\"2026-12-17T08:00:01Z\",\"windowUuid\":" + jsonString(uuid) +
         ",\"width\":640,\"height\":480}";
}

void record(const std::string& method, const std::vector<std::string>& arguments) {
  if (app.script.record.empty()) return;
  std::ofstream file(app.script.record, std::ios::app);
  file << method;
  for (const std::string& argument : arguments) file << "\t" << argument;
  file << "\n";
}

gboolean emitEvent(gpointer data) {
  auto* json = static_cast<std::string*>(data);
  g_dbus_connection_emit_signal(app.connection, nullptr, "/App", app.interfaceName.c_str(), "Event",
                                g_variant_new("(s)", json->c_str()), nullptr);
  g_dbus_connection_flush_sync(app.connection, nullptr, nullptr);
  delete json;
  return G_SOURCE_REMOVE;
}

void replyString(GDBusMethodInvocation* invocation, const std::string& value) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", value.c_str()));
}

void onHello(GDBusMethodInvocation* invocation) {
  ++app.hellos;
  record("Hello", {});
  for (const auto& [after, json] : app.script.eventsAfterHello) {
    if (after == app.hellos) g_timeout_add(200, emitEvent, new std::string(json));
  }
  if (app.hellos <= app.script.unknownObjectHellos) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                               "No such object path '/App'");
    return;
  }
  if (!app.script.helloErrorName.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, app.script.helloErrorName.c_str(),
                                               app.script.helloErrorMessage.c_str());
    return;
  }
  replyString(invocation, app.script.hello);
}

void onCapture(GDBusMethodInvocation* invocation, GVariant* parameters) {
  const gchar* key = nullptr;
  const gchar* uuidJson = nullptr;
  g_variant_get(parameters, "(&s&s)", &key, &uuidJson);
  record("CaptureActiveWindow", {key, uuidJson});
  const std::string& mode = app.script.capture;
  if (mode == "none") {
    g_object_ref(invocation);  // never answered
  } else if (mode == "unknown-method") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method 'CaptureActiveWindow'");
  } else if (mode == "other-req") {
    replyString(invocation, shot(std::string(key) + "-other", uuidJson));
  } else if (mode == "text") {
    replyString(invocation, app.script.captureText);
  } else if (mode == "frame") {
    replyString(invocation, shot(key, uuidJson, app.script.captureText));
  } else {
    replyString(invocation, shot(key, uuidJson));
  }
}

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Hello") {
    onHello(invocation);
  } else if (name == "CaptureActiveWindow") {
    onCapture(invocation, parameters);
  } else if (name == "AcknowledgeEvent") {
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    record("AcknowledgeEvent", {id});
    replyString(invocation, app.script.ack);
  }
}

std::string introspection(const std::string& interfaceName) {
  return "<node><interface name='" + interfaceName +
         "'>"
         "<method name='Hello'><arg type='s' direction='out'/></method>"
         "<method name='CaptureActiveWindow'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
         "<arg type='s' direction='out'/></method>"
         "<method name='AcknowledgeEvent'><arg type='s' direction='in'/><arg type='s' direction='out'/></method>"
         "<signal name='Event'><arg type='s'/></signal>"
         "</interface></node>";
}

void onBusAcquired(GDBusConnection* connection, const gchar*, gpointer) {
  app.connection = connection;
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection(app.interfaceName).c_str(), &error);
  if (node == nullptr) {
    std::cerr << "bad introspection: " << error->message << "\n";
    std::exit(3);
  }
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(connection, "/App", node->interfaces[0], &vtable, nullptr, nullptr,
                                        &error) == 0) {
    std::cerr << "could not register /App: " << error->message << "\n";
    std::exit(3);
  }
  g_dbus_node_info_unref(node);
}

void onNameAcquired(GDBusConnection*, const gchar*, gpointer) { std::cout << "ready" << std::endl; }

void onNameLost(GDBusConnection*, const gchar* name, gpointer) {
  std::cerr << "could not own " << name << "\n";
  std::exit(4);
}

gboolean quit(gpointer) {
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

gboolean onInput(gint fd, GIOCondition, gpointer) {
  char buffer[256];
  if (read(fd, buffer, sizeof buffer) > 0) return G_SOURCE_CONTINUE;
  g_main_loop_quit(app.loop);
  return G_SOURCE_REMOVE;
}

void readScript(const std::string& path) {
  std::ifstream file(path);
  std::string directive;
  while (std::getline(file, directive)) {
    std::istringstream words(directive);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    Script& s = app.script;
    if (verb == "hello") {
      s.hello = rest;
    } else if (verb == "hello-unknown-object") {
      s.unknownObjectHellos = std::stoi(rest);
    } else if (verb == "hello-error") {
      s.helloErrorName = rest.substr(0, rest.find(' '));
      s.helloErrorMessage = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    } else if (verb == "capture") {
      s.capture = rest.substr(0, rest.find(' '));
      if (s.capture == "text" || s.capture == "frame") s.captureText = rest.substr(rest.find(' ') + 1);
    } else if (verb == "ack") {
      s.ack = rest;
    } else if (verb == "record") {
      s.record = rest;
    } else if (verb == "event-after-hello") {
      const std::string::size_type blank = rest.find(' ');
      s.eventsAfterHello.emplace_back(std::stoi(rest.substr(0, blank)), rest.substr(blank + 1));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bus-name") app.busName = argv[i + 1];
    if (flag == "--script") scriptPath = argv[i + 1];
  }
  if (app.busName.empty()) {
    std::cerr << "usage: fake_kde_helper_app --bus-name NAME [--script FILE]\n";
    return 2;
  }
  if (!scriptPath.empty()) readScript(scriptPath);
  app.interfaceName = app.busName + ".App";
  app.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, app.busName.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     onBusAcquired, onNameAcquired, onNameLost, nullptr, nullptr);
  g_main_loop_run(app.loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(app.loop);
  return 0;
}
