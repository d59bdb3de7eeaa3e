// The KDE helper application on the session bus, reached through the
// `gdbus` command: Hello (retried while the bus is still starting the
// application), CaptureActiveWindow and AcknowledgeEvent. Every call is its
// own child process; a failure is a reply error, never a thrown one.
//
// `gdbus call` reads each argument as GVariant text, so every string goes
// out as a quoted, escaped GVariant string literal: a cache key such as
// "[1]" or "true" stays a string. Replies are read with the helper's line
// limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "tracking_contracts/capture_agent_hello.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/screenshot_records.h"

namespace qv::tracking {

inline constexpr char kKdeHelperAppObjectPath[] = "/App";
// The deployment's name lives in assets/config/linux.json
// ("kdeHelperAppBusName"); this is the name it ships with.
inline constexpr char kDefaultKdeHelperAppBusName[] = "org.quillvane.KdeHelperApp";
inline constexpr std::size_t kKdeHelperAppDeliveryIdLimit = 256;

// The string of a printed one-string tuple "('...',)", unescaped; none for
// any other shape, a trailing backslash or a short "\u".
std::optional<std::string> unwrapGdbusStringTuple(std::string_view text);

// Whether `name` is a well-known bus name: two or more dot-separated
// elements of letters, digits, "_" and "-", none starting with a digit or
// "-", at most 255 characters.
bool isWellKnownBusName(std::string_view name);

// The "kdeHelperAppBusName" of the Linux configuration asset's text; none
// when it is missing or no well-known bus name.
std::optional<std::string> kdeHelperAppBusNameFromLinuxConfig(std::string_view jsonText);

// `text` as a GVariant text-format string literal in single quotes.
std::string gvariantStringLiteral(std::string_view text);

// How a command run to its end came out.
struct GdbusCommandResult {
  int exitCode = 0;
  std::string standardOutput;
  std::string standardError;
};

// The helper application's answer to Hello.
struct KdeWaylandHelperAppHandshake {
  std::optional<std::int64_t> protocolVersion{};
  std::optional<CaptureAgentHello> hello{};
  bool screenshotCapture = false;
  // A copy of the hello's "lifecycleState" object.
  std::optional<Json> lifecycleState{};
  std::optional<std::string> error{};

  bool isProtocolCompatible() const { return !error && protocolVersion == 4; }
};

struct KdeWaylandHelperAppDbusClientOptions {
  std::string busName = kDefaultKdeHelperAppBusName;
  // Found in the absolute PATH entries unless it holds a "/".
  std::string gdbusExecutable = "gdbus";
  // Runs an argument vector to its end. Default: a child process, no shell,
  // each output line bounded. Throws when the program cannot be started.
  std::function<Task<GdbusCommandResult>(std::vector<std::string> argv)> runCommand{};
  Duration captureTimeout = std::chrono::seconds(6);
  Duration activationRetryDelay = std::chrono::milliseconds(100);
  int activationRetryAttempts = 5;
};

class KdeWaylandHelperAppDbusClient {
 public:
  using Options = KdeWaylandHelperAppDbusClientOptions;

  explicit KdeWaylandHelperAppDbusClient(Options options = {});

  // Runs `argv` as a child process: argv[0] through the absolute PATH
  // entries, standard output and error read line by line within the KDE
  // helper's limits (a longer line is dropped).
  static Task<GdbusCommandResult> runBoundedCommand(std::vector<std::string> argv);

  const std::string& busName() const { return options_.busName; }
  std::string interfaceName() const { return options_.busName + ".App"; }
  // "<bus name> /App": how diagnostics name the helper application.
  std::string endpointLabel() const { return options_.busName + " " + kKdeHelperAppObjectPath; }
  const std::string& gdbusExecutable() const { return options_.gdbusExecutable; }

  Task<KdeWaylandHelperAppHandshake> hello();
  // Never fails: every problem is an unavailable reason.
  Task<ScreenshotResult> captureActiveWindow(std::string cacheKey, std::string windowUuid);
  // Whether the application answered "accepted"; false without a call for
  // an empty id or one over 256 characters.
  Task<bool> acknowledgeEvent(std::string deliveryId);

 private:
  struct Reply {
    std::optional<std::string> value;
    std::optional<std::string> error;
  };

  Task<Reply> call(std::string method, std::vector<std::string> arguments, std::optional<std::int64_t> timeoutSeconds);
  Task<Reply> callHelloAfterActivation();
  static KdeWaylandHelperAppHandshake readHello(const std::string& value);

  Options options_;
};

}  // namespace qv::tracking
