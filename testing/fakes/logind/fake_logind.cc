#include "testing/fakes/logind/fake_logind.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace qv::test {
namespace {

constexpr char kName[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSessionPrefix[] = "/org/freedesktop/login1/session/_";

GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("fake logind: cannot connect: " + message);
  }
  return connection;
}

GVariant* busCall(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments,
                                                G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string("fake logind: ") + method + " failed: " + message);
  }
  return reply;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus() {
  char pattern[] = "/tmp/qv-system-bus.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("private bus: no temporary directory");
  directory_ = pattern;
  const std::string listen = "--address=unix:path=" + directory_ + "/bus";
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const char* argv[] = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                        listen.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    nullptr, &status, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("private bus: dbus-daemon did not start: " + message);
  }
  std::string printed = out != nullptr ? out : "";
  g_free(out);
  const std::size_t newline = printed.find('\n');
  address_ = printed.substr(0, newline);
  pid_ = std::atoi(printed.substr(newline + 1).c_str());
  if (address_.empty() || pid_ <= 0) throw std::runtime_error("private bus: dbus-daemon printed " + printed);
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_address_ = previous;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  if (previous_address_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  if (pid_ > 0) kill(pid_, SIGTERM);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

FakeLogind::FakeLogind(const std::string& busAddress, bool ownName) {
  connection_ = connect(busAddress);
  impostor_ = connect(busAddress);
  filter_id_ = g_dbus_connection_add_filter(connection_, &FakeLogind::filter, this, nullptr);
  if (ownName) {
    GVariant* reply = busCall(connection_, "RequestName", g_variant_new("(su)", kName, 4u), "(u)");
    g_variant_unref(reply);
  }
}

FakeLogind::~FakeLogind() {
  g_dbus_connection_remove_filter(connection_, filter_id_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_dbus_connection_close_sync(impostor_, nullptr, nullptr);
  g_object_unref(connection_);
  g_object_unref(impostor_);
}

void FakeLogind::setSession(const std::string& id, FakeLogindSession session) {
  std::lock_guard lock(mutex_);
  sessions_[id] = std::move(session);
}

void FakeLogind::setLocked(const std::string& id, bool locked) {
  std::lock_guard lock(mutex_);
  sessions_[id].lockedHint = locked;
}

void FakeLogind::setMode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeLogind::releaseName() {
  GVariant* reply = busCall(connection_, "ReleaseName", g_variant_new("(s)", kName), "(u)");
  g_variant_unref(reply);
}

std::string FakeLogind::uniqueName() const { return g_dbus_connection_get_unique_name(connection_); }

void FakeLogind::emitPrepareForSleep(bool sleeping) {
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kManager, "PrepareForSleep",
                                g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void FakeLogind::emitPrepareForSleepAsImpostor(bool sleeping) {
  GVariant* reply = busCall(impostor_, "ListNames", nullptr, "(as)");
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const std::string own = g_dbus_connection_get_unique_name(impostor_);
  const std::string logind = uniqueName();
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) {
    if (name[0] != ':' || own == name || logind == name) continue;
    g_dbus_connection_emit_signal(impostor_, name, kPath, kManager, "PrepareForSleep",
                                  g_variant_new("(b)", sleeping), nullptr);
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  g_dbus_connection_flush_sync(impostor_, nullptr, nullptr);
}

GDBusMessage* FakeLogind::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* path = g_dbus_message_get_path(message);
  if (path == nullptr || std::string(path).rfind(kPath, 0) != 0) return message;
  static_cast<FakeLogind*>(self)->answer(message);
  g_object_unref(message);
  return nullptr;
}

GVariant* FakeLogind::propertyValue(const FakeLogindSession& session, const std::string& name,
                                    bool wrongTypes) const {
  if (wrongTypes) return g_variant_new_string("unexpected");
  if (name == "Type") return g_variant_new_string(session.type.c_str());
  if (name == "Active") return g_variant_new_boolean(session.active);
  if (name == "Remote") return g_variant_new_boolean(session.remote);
  if (name == "Class") return g_variant_new_string(session.sessionClass.c_str());
  if (name == "LockedHint") return session.lockedHintReadable ? g_variant_new_boolean(session.lockedHint) : nullptr;
  if (name == "User") return g_variant_new("(uo)", session.user, "/org/freedesktop/login1/user/_0");
  return nullptr;
}

void FakeLogind::answer(GDBusMessage* call) {
  const std::string member = g_dbus_message_get_member(call) != nullptr ? g_dbus_message_get_member(call) : "";
  const std::string path = g_dbus_message_get_path(call);
  GVariant* body = g_dbus_message_get_body(call);
  GDBusMessage* reply = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (member == "GetSession") ++get_session_calls_;
    if (mode_ == Mode::neverAnswer) return;
    auto fail = [&](const char* name, const char* text) {
      reply = g_dbus_message_new_method_error_literal(call, name, text);
    };
    if (mode_ == Mode::errors) {
      fail("org.freedesktop.DBus.Error.Failed", "The fake logind was told to fail.");
    } else if (member == "GetSession" && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      const gchar* id = nullptr;
      g_variant_get(body, "(&s)", &id);
      if (sessions_.count(id) == 0) {
        fail("org.freedesktop.login1.NoSuchSession", "No session by that id.");
      } else {
        reply = g_dbus_message_new_method_reply(call);
        const std::string sessionPath = std::string(kSessionPrefix) + id;
        g_dbus_message_set_body(reply, g_variant_new("(o)", sessionPath.c_str()));
      }
    } else if (member == "Get" && path.rfind(kSessionPrefix, 0) == 0 && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
      const gchar* interfaceName = nullptr;
      const gchar* property = nullptr;
      g_variant_get(body, "(&s&s)", &interfaceName, &property);
      auto session = sessions_.find(path.substr(std::string(kSessionPrefix).size()));
      GVariant* value = session == sessions_.end() ? nullptr : propertyValue(session->second, property, mode_ == Mode::wrongTypes);
      if (value == nullptr) {
        fail("org.freedesktop.DBus.Error.UnknownProperty", "No such property.");
      } else {
        reply = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(reply, g_variant_new("(v)", value));
      }
    } else {
      fail("org.freedesktop.DBus.Error.UnknownMethod", "The fake logind does not answer this.");
    }
  }
  g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

std::unique_ptr<FakeLogind> startFakeLogindForThisUser(const PrivateSystemBus& bus, const std::string& id) {
  auto logind = std::make_unique<FakeLogind>(bus.address());
  FakeLogindSession session;
  session.user = static_cast<std::uint32_t>(getuid());
  logind->setSession(id, session);
  return logind;
}

}  // namespace qv::test
