// A stand-in for systemd-logind on a private bus: PrivateSystemBus starts a
// dbus-daemon of its own and names it in DBUS_SYSTEM_BUS_ADDRESS while it
// lives; FakeLogind owns "org.freedesktop.login1" there and answers
// GetSession and the session properties (Type, Active, Remote, User, Class,
// LockedHint), and emits PrepareForSleep. Knobs make it answer with errors
// or wrong types, never answer, or own no name at all. It answers from
// GDBus's own worker thread, so it needs no main loop of the test's.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::test {

class PrivateSystemBus {
 public:
  PrivateSystemBus();
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string directory_;
  std::string address_;
  int pid_ = 0;
  std::optional<std::string> previous_address_;
};

struct FakeLogindSession {
  std::string type = "x11";
  bool active = true;
  bool remote = false;
  std::uint32_t user = 0;
  std::string sessionClass = "user";
  bool lockedHint = false;
  // False: LockedHint is answered with UnknownProperty, as by an old logind.
  bool lockedHintReadable = true;
};

class FakeLogind {
 public:
  enum class Mode { normal, errors, wrongTypes, neverAnswer };

  // Connects to `busAddress` and, when `ownName`, takes logind's name.
  explicit FakeLogind(const std::string& busAddress, bool ownName = true);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  void setSession(const std::string& id, FakeLogindSession session);
  void setLocked(const std::string& id, bool locked);
  void setMode(Mode mode);
  void releaseName();

  void emitPrepareForSleep(bool sleeping);
  // The same signal from another peer of the bus, sent to every other
  // connection directly: a listener must not take it for logind's.
  void emitPrepareForSleepAsImpostor(bool sleeping);

  int getSessionCalls() const { return get_session_calls_; }
  std::string uniqueName() const;

 private:
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer self);
  void answer(GDBusMessage* call);
  GVariant* propertyValue(const FakeLogindSession& session, const std::string& name, bool wrongTypes) const;

  GDBusConnection* connection_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
  guint filter_id_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, FakeLogindSession> sessions_;
  Mode mode_ = Mode::normal;
  std::atomic<int> get_session_calls_{0};
};

// A FakeLogind on `bus` owning logind's name, with one active local X11
// session `id` of this process's user.
std::unique_ptr<FakeLogind> startFakeLogindForThisUser(const PrivateSystemBus& bus, const std::string& id);

}  // namespace qv::test
