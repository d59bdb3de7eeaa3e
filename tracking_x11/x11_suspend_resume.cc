#include "tracking_x11/x11_suspend_resume.h"

#include <vector>

#include "base/async/combinators.h"
#include "tracking_x11/x11_lifecycle.h"

namespace qv::tracking {

struct X11LogindPrepareForSleepSignalSource::Shared {
  std::shared_ptr<SystemBusConnection> connection;
  std::string owner;
  guint signalSubscription = 0;
  guint ownerSubscription = 0;
  bool disposed = false;
  std::vector<std::weak_ptr<SourceSink<bool>>> sinks;

  void deliver(bool value) {
    auto current = sinks;
    for (auto& weak : current) {
      if (auto sink = weak.lock()) sink->add(value);
    }
  }
  void end() {
    auto current = std::move(sinks);
    sinks.clear();
    for (auto& weak : current) {
      if (auto sink = weak.lock()) sink->close();
    }
  }
};

namespace {

void onPrepareForSleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  auto* shared = static_cast<std::weak_ptr<void>*>(data);
  auto alive = std::static_pointer_cast<X11LogindPrepareForSleepSignalSource::Shared>(shared->lock());
  if (!alive || alive->disposed) return;
  if (sender == nullptr || alive->owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  alive->deliver(value != 0);
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    gpointer data) {
  auto* shared = static_cast<std::weak_ptr<void>*>(data);
  auto alive = std::static_pointer_cast<X11LogindPrepareForSleepSignalSource::Shared>(shared->lock());
  if (!alive || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* oldOwner = nullptr;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (std::string(name) == kLogindBusName) alive->owner = newOwner;
}

void freeWeak(gpointer data) { delete static_cast<std::weak_ptr<void>*>(data); }

Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> connectNow() {
  std::shared_ptr<SystemBusConnection> bus = co_await openSystemBus();
  Task<std::optional<std::string>> lookup = busNameOwner(bus, kLogindBusName);
  std::optional<std::string> owner = co_await std::move(lookup);
  if (!owner) throw X11LifecycleUnavailableException("logind-service-unavailable");
  co_return std::make_shared<X11LogindPrepareForSleepSignalSource>(bus, *owner);
}

}  // namespace

Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> X11LogindPrepareForSleepSignalSource::connect(
    Duration timeout) {
  // A cancelled attempt closes its connection with its frame.
  Task<std::shared_ptr<X11LogindPrepareForSleepSignalSource>> attempt = connectNow();
  auto source = co_await withTimeout(std::move(attempt), timeout);
  co_return source;
}

X11LogindPrepareForSleepSignalSource::X11LogindPrepareForSleepSignalSource(
    std::shared_ptr<SystemBusConnection> connection, std::string owner)
    : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::move(connection);
  shared_->owner = std::move(owner);
  GDBusConnection* bus = shared_->connection->get();
  std::weak_ptr<void> weak = shared_;
  shared_->ownerSubscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kLogindBusName, G_DBUS_SIGNAL_FLAGS_NONE, &onOwnerChanged, new std::weak_ptr<void>(weak), &freeWeak);
  shared_->signalSubscription = g_dbus_connection_signal_subscribe(
      bus, kLogindBusName, kLogindManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &onPrepareForSleep, new std::weak_ptr<void>(weak), &freeWeak);
}

X11LogindPrepareForSleepSignalSource::~X11LogindPrepareForSleepSignalSource() { dispose(); }

std::shared_ptr<SleepSignalStream> X11LogindPrepareForSleepSignalSource::signals() {
  std::weak_ptr<Shared> weak = shared_;
  return std::make_shared<SleepSignalStream>([weak](std::shared_ptr<SourceSink<bool>> sink) -> std::function<void()> {
    auto shared = weak.lock();
    if (!shared || shared->disposed) {
      sink->close();
      return {};
    }
    shared->sinks.push_back(sink);
    return [sink] { sink->deactivate(); };
  });
}

void X11LogindPrepareForSleepSignalSource::dispose() {
  if (shared_->disposed) return;
  shared_->disposed = true;
  GDBusConnection* bus = shared_->connection->get();
  g_dbus_connection_signal_unsubscribe(bus, shared_->signalSubscription);
  g_dbus_connection_signal_unsubscribe(bus, shared_->ownerSubscription);
  shared_->connection->close();
  shared_->end();
}

X11SuspendResumeEventSource::X11SuspendResumeEventSource(std::shared_ptr<X11PrepareForSleepSignalSource> signalSource,
                                                         const Clock& clock)
    : signal_source_(std::move(signalSource)), clock_(clock) {}

std::shared_ptr<X11SourceEventStream> X11SuspendResumeEventSource::events() {
  return std::make_shared<X11SourceEventStream>(
      [source = signal_source_, &clock = clock_](
          std::shared_ptr<SourceSink<X11SourceEvent>> sink) -> std::function<void()> {
        struct State {
          bool last = false;
          std::int64_t next = 1;
          SourceSubscription subscription;
        };
        auto state = std::make_shared<State>();
        std::weak_ptr<SourceSink<X11SourceEvent>> weakSink = sink;
        std::weak_ptr<State> weakState = state;
        SourceListener<bool> listener{
            [weakSink, weakState, &clock](const bool& value) {
              auto s = weakSink.lock();
              auto st = weakState.lock();
              if (!s || !st || value == st->last) return;
              st->last = value;
              X11SourceEvent event;
              event.id = "logind-sleep-" + std::to_string(st->next++);
              event.observedAt = clock.now();
              event.kind = value ? X11SourceEventKind::systemSuspended : X11SourceEventKind::systemResumed;
              s->add(event);
            },
            [weakSink](std::exception_ptr error) {
              if (auto s = weakSink.lock()) s->addError(error);
            },
            [weakSink] {
              if (auto s = weakSink.lock()) s->close();
            }};
        state->subscription = source->signals()->listen(std::move(listener));
        return [state, sink] { state->subscription.cancel(); };
      });
}

}  // namespace qv::tracking
