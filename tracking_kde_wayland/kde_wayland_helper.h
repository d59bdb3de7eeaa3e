// Owns the KDE helper child process and speaks its line protocol: the hello,
// KWin event lines published on `events`, control commands and capture
// requests matched to their replies by id and cache key, acknowledgements of
// durable lifecycle deliveries, and the last lines of its standard error.
// Started once and disposed once; dispose answers every pending request and
// reaps the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/process/child_process.h"
#include "tracking_contracts/capture_agent_hello.h"
#include "tracking_contracts/screenshot_records.h"
#include "tracking_kde_wayland/buffered_event_stream.h"
#include "tracking_kde_wayland/kde_wayland_journal_event_parser.h"

namespace qv::tracking {

inline constexpr std::int64_t kKdeHelperProtocolVersion = 4;
inline constexpr std::size_t kKdeHelperRecentErrorLines = 20;
// An inline JPEG of a full-size window fits; a longer output line is dropped
// while it is read, so it never takes more memory than the limit.
inline constexpr std::size_t kKdeHelperOutputLineLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kKdeHelperErrorLineLimit = 64 * 1024;

// What the helper inherits of this process's environment: the display and
// session bus it observes, its runtime directory, the locale, PATH and HOME.
inline constexpr const char* kKdeHelperEnvironment[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_ID", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
    "PATH", "HOME", "QUILLVANE_KDE_HELPER_TRACE"};

// Where the helper is found: the first regular, executable file named
// `program` in an absolute PATH entry (empty and relative entries name the
// working directory and are skipped). A name with "/" is used as given.
std::optional<std::string> findHelperExecutable(const std::string& program, const char* path);

class KdeWaylandHelper {
 public:
  using StartProcess = std::function<ChildProcess(const std::string& executable, const std::vector<std::string>& arguments)>;

  // The ordinary start: found through the absolute PATH entries, no shell,
  // confined as below.
  static ChildProcess startByName(const std::string& executable, const std::vector<std::string>& arguments);
  // The helper gets only the environment it needs (kKdeHelperEnvironment,
  // where set) and ends with this process: a killed program leaves no
  // helper behind.
  static void confineHelperProcess(ProcessSpec& spec);

  explicit KdeWaylandHelper(std::string executable, std::vector<std::string> arguments = {},
                            StartProcess startProcess = startByName, Duration replyTimeout = std::chrono::seconds(6),
                            const Clock& clock = SystemClock::instance());
  ~KdeWaylandHelper();
  KdeWaylandHelper(const KdeWaylandHelper&) = delete;
  KdeWaylandHelper& operator=(const KdeWaylandHelper&) = delete;

  Task<void> start();
  // Source events (errors never; the end once disposed or the output ends).
  Subscription listenEvents(std::function<void(const StreamItem<KdeWaylandSourceEvent>&)> listener);

  Task<CaptureAgentControlAck> control(CaptureAgentControlCommand command);
  Task<ScreenshotResult> capture(std::string cacheKey, std::string windowUuid);
  Task<bool> acknowledgeDurableEvent(std::string deliveryId);

  Task<std::optional<int>> exitCode();
  std::vector<std::string> recentStderrLines() const;
  std::string exitDiagnostic(int exitCode) const;
  std::optional<std::int64_t> protocolVersion() const;
  std::optional<CaptureAgentHello> hello() const;
  std::optional<int> pid() const;

  Task<void> dispose();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::tracking
