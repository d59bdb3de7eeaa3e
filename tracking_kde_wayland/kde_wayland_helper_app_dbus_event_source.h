// The Event signals of the KDE helper application, read from one
// long-running `gdbus monitor` per listen and turned into KWin source
// events. The first output line shows that the monitor listens (it settles
// the monitor signal the host waits on); the hello's lifecycle state then
// follows as the first event. Every failure ends the stream once, with a
// KdeWaylandHelperAppDbusEventStreamException; malformed signals are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/process/child_process.h"
#include "tracking_kde_wayland/buffered_event_stream.h"
#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"
#include "tracking_kde_wayland/kde_wayland_source_event.h"

namespace qv::tracking {

class KdeWaylandHelperAppDbusEventStreamException : public std::runtime_error {
 public:
  explicit KdeWaylandHelperAppDbusEventStreamException(const std::string& message)
      : std::runtime_error("KdeWaylandHelperAppDbusEventStreamException: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The source event a monitor line carries, or none.
std::optional<KdeWaylandSourceEvent> kdeHelperAppMonitorLineEvent(std::string_view line,
                                                                  const std::string& interfaceName,
                                                                  const Clock& clock = SystemClock::instance());

class KdeWaylandHelperAppDbusEventSource {
 public:
  using Listener = std::function<void(const StreamItem<KdeWaylandSourceEvent>&)>;
  using StartMonitor = std::function<ChildProcess(const std::vector<std::string>& argv)>;

  // argv[0] through the absolute PATH entries, as the helper is found.
  static ChildProcess startByPath(const std::vector<std::string>& argv);

  explicit KdeWaylandHelperAppDbusEventSource(std::shared_ptr<KdeWaylandHelperAppDbusClient> client,
                                              StartMonitor startMonitor = startByPath,
                                              const Clock& clock = SystemClock::instance(),
                                              Duration settleWait = std::chrono::seconds(5));
  virtual ~KdeWaylandHelperAppDbusEventSource();
  KdeWaylandHelperAppDbusEventSource(const KdeWaylandHelperAppDbusEventSource&) = delete;
  KdeWaylandHelperAppDbusEventSource& operator=(const KdeWaylandHelperAppDbusEventSource&) = delete;

  // Starts a monitor for this listener; cancelling the subscription kills it.
  virtual Subscription listenEvents(Listener listener);
  // Completes once the latest stream's monitor listens, or that stream ended.
  virtual Task<void> monitorSettled();

  std::vector<std::string> monitorCommand() const;

 private:
  struct Stream;
  class Registry;

  static Task<void> attach(std::shared_ptr<Stream> stream);
  static Task<void> readOutput(std::shared_ptr<Stream> stream, std::shared_ptr<ChildProcess> process);
  static Task<void> discardErrors(std::shared_ptr<ChildProcess> process);

  std::shared_ptr<KdeWaylandHelperAppDbusClient> client_;
  StartMonitor start_monitor_;
  const Clock* clock_;
  Duration settle_wait_;
  std::shared_ptr<Completer<void>> settled_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace qv::tracking
