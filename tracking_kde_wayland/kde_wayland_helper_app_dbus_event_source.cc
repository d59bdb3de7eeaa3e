#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_event_source.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"

namespace qv::tracking {

std::optional<KdeWaylandSourceEvent> kdeHelperAppMonitorLineEvent(std::string_view line,
                                                                  const std::string& interfaceName,
                                                                  const Clock& clock) {
  const std::string signal = interfaceName + ".Event";
  const std::size_t at = line.find(signal);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + signal.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::optional<std::string> json = unwrapGdbusStringTuple(rest);
  if (!json) return std::nullopt;
  try {
    return KdeWaylandJournalEventParser(clock).parseLine(std::string(kKwinEventMarker) + *json);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

struct KdeWaylandHelperAppDbusEventSource::Stream {
  std::shared_ptr<KdeWaylandHelperAppDbusClient> client;
  StartMonitor startMonitor;
  std::vector<std::string> command;
  const Clock* clock = nullptr;
  Duration settleWait{};
  std::shared_ptr<Completer<void>> settled;
  Listener listener;
  bool cancelled = false;
  bool open = true;
  std::shared_ptr<ChildProcess> process;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<detail::ListenerSlot> slot;

  void settle() const {
    if (!settled->isCompleted()) settled->complete();
  }
  void emit(KdeWaylandSourceEvent event) const {
    if (!cancelled && open && listener) listener(StreamItem<KdeWaylandSourceEvent>::of(std::move(event)));
  }
  void failClosed(const std::string& reason) {
    settle();
    if (cancelled || !open) return;
    open = false;
    Listener to = listener;
    to(StreamItem<KdeWaylandSourceEvent>::failure(
        std::make_exception_ptr(KdeWaylandHelperAppDbusEventStreamException(reason))));
    to(StreamItem<KdeWaylandSourceEvent>::end());
  }
  void cancel() {
    if (cancelled) return;
    cancelled = true;
    if (process) process->kill();
    settle();
  }
};

// Turns the subscription's cancel into the stream's teardown.
class KdeWaylandHelperAppDbusEventSource::Registry final : public detail::ListenerRegistry {
 public:
  explicit Registry(std::weak_ptr<Stream> stream) : stream_(std::move(stream)) {}
  void remove(const detail::ListenerSlot&) override {
    if (auto stream = stream_.lock()) stream->cancel();
  }

 private:
  std::weak_ptr<Stream> stream_;
};

ChildProcess KdeWaylandHelperAppDbusEventSource::startByPath(const std::vector<std::string>& argv) {
  std::optional<std::string> found = findHelperExecutable(argv.front(), std::getenv("PATH"));
  if (!found) throw ProcessStartError(argv.front() + " is not on PATH.");
  ProcessSpec spec;
  spec.argv = argv;
  spec.argv.front() = *found;
  // A killed program leaves no gdbus behind.
  spec.endWithParent = true;
  return ChildProcess::start(std::move(spec));
}

KdeWaylandHelperAppDbusEventSource::KdeWaylandHelperAppDbusEventSource(
    std::shared_ptr<KdeWaylandHelperAppDbusClient> client, StartMonitor startMonitor, const Clock& clock,
    Duration settleWait)
    : client_(std::move(client)),
      start_monitor_(std::move(startMonitor)),
      clock_(&clock),
      settle_wait_(settleWait),
      settled_(std::make_shared<Completer<void>>()) {}

KdeWaylandHelperAppDbusEventSource::~KdeWaylandHelperAppDbusEventSource() {
  for (const auto& stream : streams_) stream->cancel();
}

std::vector<std::string> KdeWaylandHelperAppDbusEventSource::monitorCommand() const {
  return {client_->gdbusExecutable(), "monitor",         "--session", "--dest", client_->busName(),
          "--object-path",            kKdeHelperAppObjectPath};
}

Subscription KdeWaylandHelperAppDbusEventSource::listenEvents(Listener listener) {
  if (settled_->isCompleted()) settled_ = std::make_shared<Completer<void>>();
  auto stream = std::make_shared<Stream>();
  stream->client = client_;
  stream->startMonitor = start_monitor_;
  stream->command = monitorCommand();
  stream->clock = clock_;
  stream->settleWait = settle_wait_;
  stream->settled = settled_;
  stream->listener = std::move(listener);
  stream->registry = std::make_shared<Registry>(stream);
  stream->slot = std::make_shared<detail::ListenerSlot>();
  streams_.push_back(stream);
  Subscription subscription(stream->registry, stream->slot);
  detach(attach(stream), [](std::exception_ptr) {});
  return subscription;
}

Task<void> KdeWaylandHelperAppDbusEventSource::monitorSettled() {
  std::shared_ptr<Completer<void>> settled = settled_;
  Task<void> waiting = settled->future();
  co_await std::move(waiting);
}

Task<void> KdeWaylandHelperAppDbusEventSource::discardErrors(std::shared_ptr<ChildProcess> process) {
  while (true) {
    try {
      Task<std::optional<std::string>> next = process->readErrorLine();
      std::optional<std::string> line = co_await std::move(next);
      if (!line) break;
    } catch (const ProcessLineTooLongError&) {
    } catch (const ProcessIoError&) {
      break;
    }
  }
}

Task<void> KdeWaylandHelperAppDbusEventSource::readOutput(std::shared_ptr<Stream> stream,
                                                          std::shared_ptr<ChildProcess> process) {
  const std::string interfaceName = stream->client->interfaceName();
  while (!stream->cancelled) {
    std::optional<std::string> line;
    try {
      Task<std::optional<std::string>> next = process->readLine();
      line = co_await std::move(next);
    } catch (const ProcessLineTooLongError&) {
      stream->settle();
      continue;
    } catch (const std::exception& error) {
      stream->failClosed(std::string("gdbus monitor stream error: ") + error.what());
      co_return;
    }
    if (!line) break;
    stream->settle();
    try {
      std::optional<KdeWaylandSourceEvent> event =
          kdeHelperAppMonitorLineEvent(withValidUtf8(*line), interfaceName, *stream->clock);
      if (event) stream->emit(std::move(*event));
    } catch (const std::exception& error) {
      stream->failClosed(std::string("gdbus monitor stream error: ") + error.what());
      co_return;
    }
  }
  if (stream->cancelled) co_return;
  Task<ProcessExit> waiting = process->wait();
  const ProcessExit exit = co_await std::move(waiting);
  const int code = exit.exitCode ? *exit.exitCode : 128 + exit.signal.value_or(0);
  stream->failClosed("gdbus monitor exited (" + std::to_string(code) + "); event stream lost");
}

Task<void> KdeWaylandHelperAppDbusEventSource::attach(std::shared_ptr<Stream> stream) {
  if (stream->cancelled) co_return;
  try {
    stream->process = std::make_shared<ChildProcess>(stream->startMonitor(stream->command));
  } catch (const std::exception& error) {
    stream->failClosed(std::string("could not start gdbus monitor: ") + error.what());
    co_return;
  }
  try {
    stream->process->setLineLimit(kKdeHelperOutputLineLimit);
    stream->process->setErrorLineLimit(kKdeHelperErrorLineLimit);
    stream->process->closeInput();
    detach(discardErrors(stream->process), [](std::exception_ptr) {});
    detach(readOutput(stream, stream->process), [](std::exception_ptr) {});
    bool settledInTime = true;
    try {
      Task<void> settling = withTimeout(stream->settled->future(), stream->settleWait);
      co_await std::move(settling);
    } catch (const TimeoutError&) {
      settledInTime = false;
    }
    if (!settledInTime) {
      stream->failClosed("gdbus monitor did not install signal match in time");
      co_return;
    }
    if (stream->cancelled || !stream->open) co_return;
    Task<KdeWaylandHelperAppHandshake> greeting = stream->client->hello();
    const KdeWaylandHelperAppHandshake handshake = co_await std::move(greeting);
    if (stream->cancelled || !stream->open) co_return;
    if (!handshake.isProtocolCompatible()) {
      stream->failClosed(handshake.error.value_or(
          "helper protocol " +
          (handshake.protocolVersion ? std::to_string(*handshake.protocolVersion) : std::string("null")) +
          " is incompatible"));
      co_return;
    }
    if (handshake.lifecycleState) {
      std::optional<KdeWaylandSourceEvent> state = KdeWaylandJournalEventParser(*stream->clock)
                                                       .parseLine(std::string(kKwinEventMarker) +
                                                                  handshake.lifecycleState->dump());
      if (state) stream->emit(std::move(*state));
    }
  } catch (const std::exception& error) {
    stream->failClosed(std::string("event stream setup failed: ") + error.what());
  }
}

}  // namespace qv::tracking
