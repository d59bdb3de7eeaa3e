#include "tracking_kde_wayland/kde_wayland_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"
#include "tracking_kde_wayland/kde_trace.h"
#include "tracking_linux_host_integration/helper_shot_result.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kHelloPrefix = "QUILLVANE_HELLO ";
constexpr std::string_view kShotPrefix = "QUILLVANE_SHOT_RESULT ";
constexpr std::string_view kControlAckPrefix = "QUILLVANE_CONTROL_ACK ";
constexpr std::size_t kErrorLineDisplayLimit = 240;
constexpr std::size_t kDeliveryIdLimit = 256;
// How long a terminated helper has to end before it is killed.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

// The JSON object after a reply prefix, or none when it is no object.
std::optional<Json> replyObject(std::string_view rest) {
  std::string_view text = trimWhiteSpace(rest);
  if (!jsonNestsWithin(text)) return std::nullopt;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A text that goes into a protocol line as one field: no blank, line break
// or other control character, so no field and no second line can be added.
bool isSafeField(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    DecodedCodePoint decoded = decodeUtf8At(text, at);
    char32_t c = decoded.codePoint;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || isWhiteSpaceCodePoint(c) || c == 0xfffd) return false;
    at += decoded.length;
  }
  return true;
}

std::string cutErrorLine(std::string_view line) {
  std::string_view cut = truncatedUtf8(line, kErrorLineDisplayLimit);
  if (cut.size() == line.size()) return std::string(line);
  return std::string(cut) + "\xE2\x80\xA6";
}

CaptureAgentControlAck notAccepted(std::string requestId, CaptureAgentControlCommand command,
                                   CaptureAgentHealthState health, std::string message) {
  CaptureAgentControlAck ack;
  ack.requestId = std::move(requestId);
  ack.command = command;
  ack.accepted = false;
  ack.health = health;
  ack.message = std::move(message);
  return ack;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findHelperExecutable(const std::string& program, const char* path) {
  if (program.find('/') != std::string::npos) return program;
  if (path == nullptr) return std::nullopt;
  std::string_view entries = path;
  while (true) {
    std::size_t colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    if (entry.starts_with("/")) {
      std::string candidate = std::string(entry) + (entry.ends_with("/") ? "" : "/") + program;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    entries.remove_prefix(colon + 1);
  }
}

ChildProcess KdeWaylandHelper::startByName(const std::string& executable, const std::vector<std::string>& arguments) {
  std::optional<std::string> found = findHelperExecutable(executable, std::getenv("PATH"));
  if (!found) throw ProcessStartError("The KDE helper " + executable + " is not on PATH.");
  ProcessSpec spec;
  spec.argv.push_back(*found);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  confineHelperProcess(spec);
  return ChildProcess::start(std::move(spec));
}

void KdeWaylandHelper::confineHelperProcess(ProcessSpec& spec) {
  spec.inheritEnvironment = false;
  spec.endWithParent = true;
  for (const char* name : kKdeHelperEnvironment) {
    if (const char* value = std::getenv(name)) spec.environment.emplace(name, std::string(value));
  }
}

struct KdeWaylandHelper::State {
  struct PendingCapture {
    Completer<ScreenshotResult> result;
    std::string windowUuid;
    std::uint64_t token = 0;
  };
  struct PendingControl {
    Completer<CaptureAgentControlAck> result;
    CaptureAgentControlCommand command{};
  };

  std::string executable;
  std::vector<std::string> arguments;
  StartProcess startProcess;
  Duration replyTimeout{};
  const Clock* clock = nullptr;
  KdeWaylandJournalEventParser parser;
  std::optional<std::int64_t> protocolVersion;
  std::optional<CaptureAgentHello> hello;
  std::shared_ptr<ChildProcess> process;
  bool started = false;
  bool disposed = false;
  bool eventsClosed = false;
  EventStream<StreamItem<KdeWaylandSourceEvent>> events;
  std::map<std::string, PendingCapture> pendingCaptures;
  std::map<std::string, PendingControl> pendingControls;
  std::deque<std::string> recentErrorLines;
  std::int64_t nextControlNumber = 1;
  std::uint64_t nextCaptureToken = 1;

  explicit State(const Clock& c) : clock(&c), parser(c) {}

  void closeEvents() {
    if (eventsClosed) return;
    eventsClosed = true;
    events.add(StreamItem<KdeWaylandSourceEvent>::end());
  }

  void handleLine(const std::string& raw) {
    if (raw.size() > kKdeHelperOutputLineLimit) return;
    std::string line = withValidUtf8(raw);
    if (line.starts_with(kHelloPrefix)) {
      handleHello(line.substr(kHelloPrefix.size()));
    } else if (line.starts_with(kShotPrefix)) {
      handleShot(line.substr(kShotPrefix.size()));
    } else if (line.starts_with(kControlAckPrefix)) {
      handleControlAck(line.substr(kControlAckPrefix.size()));
    } else {
      handleEventLine(line);
    }
  }

  void handleHello(std::string_view rest) {
    std::optional<Json> object = replyObject(rest);
    if (!object) return;
    try {
      hello = CaptureAgentHello::fromJson(*object);
    } catch (const std::exception&) {
    }
    auto version = object->find("protocolVersion");
    if (version != object->end() && version->is_number()) {
      double value = version->get<double>();
      if (value > -1e15 && value < 1e15) protocolVersion = static_cast<std::int64_t>(value);
    }
  }

  void handleShot(std::string_view rest) {
    std::optional<Json> object = replyObject(rest);
    if (!object) return;
    auto reqId = object->find("reqId");
    if (reqId == object->end() || !reqId->is_string()) return;
    std::string key = reqId->get<std::string>();
    auto found = pendingCaptures.find(key);
    if (found == pendingCaptures.end()) return;
    State::PendingCapture pending = std::move(found->second);
    pendingCaptures.erase(found);
    if (!pending.result.isCompleted()) {
      pending.result.complete(requireBoundedJpeg(screenshotResultFromHelperShotJson(*object, pending.windowUuid, key)));
    }
  }

  void handleControlAck(std::string_view rest) {
    std::optional<Json> object = replyObject(rest);
    if (!object) return;
    auto requestId = object->find("requestId");
    if (requestId == object->end() || !requestId->is_string()) return;
    std::string id = requestId->get<std::string>();
    auto found = pendingControls.find(id);
    if (found == pendingControls.end()) return;
    State::PendingControl pending = std::move(found->second);
    pendingControls.erase(found);
    if (pending.result.isCompleted()) return;
    try {
      pending.result.complete(CaptureAgentControlAck::fromJson(*object));
    } catch (const std::exception&) {
      pending.result.complete(
          notAccepted(id, pending.command, CaptureAgentHealthState::degraded, "malformed control acknowledgement"));
    }
  }

  void handleEventLine(const std::string& line) {
    std::optional<KdeWaylandSourceEvent> event;
    try {
      event = parser.parseLine(line);
    } catch (const std::exception& error) {
      // Dropped; reading goes on.
      writeKdeTrace(std::string("quillvane_kde_runtime: dropped KWin line: ") + error.what());
      return;
    }
    if (event && !eventsClosed) events.add(StreamItem<KdeWaylandSourceEvent>::of(std::move(*event)));
  }

  void recordErrorLine(const std::string& raw) {
    if (raw.size() > kKdeHelperErrorLineLimit) return;
    std::string line(trimWhiteSpace(withValidUtf8(raw)));
    if (line.empty()) return;
    if (line.starts_with("quillvane_kde_helper: {") &&
        line.find("\"event\":\"screenshot.empty_frame\"") != std::string::npos) {
      writeKdeTrace(line);
    }
    recentErrorLines.push_back(cutErrorLine(line));
    while (recentErrorLines.size() > kKdeHelperRecentErrorLines) recentErrorLines.pop_front();
  }

  void answerPending() {
    auto captures = std::exchange(pendingCaptures, {});
    for (auto& [key, pending] : captures) {
      if (!pending.result.isCompleted()) {
        pending.result.complete(ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive));
      }
    }
    auto controls = std::exchange(pendingControls, {});
    for (auto& [id, pending] : controls) {
      if (!pending.result.isCompleted()) {
        pending.result.complete(
            notAccepted(id, pending.command, CaptureAgentHealthState::stopped, "helper process stopped"));
      }
    }
  }

  // Writes one line; false when the helper no longer reads.
  static Task<bool> writeLine(std::shared_ptr<ChildProcess> process, std::string line) {
    try {
      Task<void> written = process->writeLine(line);
      co_await std::move(written);
      co_return true;
    } catch (const ProcessIoError&) {
      co_return false;
    }
  }

  static Task<void> readOutput(std::shared_ptr<State> state, std::shared_ptr<ChildProcess> process) {
    while (!state->disposed) {
      std::optional<std::string> line;
      try {
        Task<std::optional<std::string>> next = process->readLine();
        line = co_await std::move(next);
      } catch (const ProcessLineTooLongError&) {
        continue;  // dropped whole by the reader; reading goes on
      } catch (const ProcessIoError&) {
        break;
      }
      if (!line || state->disposed) break;
      state->handleLine(*line);
    }
  }

  static Task<void> readErrors(std::shared_ptr<State> state, std::shared_ptr<ChildProcess> process) {
    while (!state->disposed) {
      std::optional<std::string> line;
      try {
        Task<std::optional<std::string>> next = process->readErrorLine();
        line = co_await std::move(next);
      } catch (const ProcessLineTooLongError&) {
        continue;  // dropped whole by the reader; reading goes on
      } catch (const ProcessIoError&) {
        break;
      }
      if (!line || state->disposed) break;
      state->recordErrorLine(*line);
    }
  }
};

KdeWaylandHelper::KdeWaylandHelper(std::string executable, std::vector<std::string> arguments,
                                   StartProcess startProcess, Duration replyTimeout, const Clock& clock)
    : state_(std::make_shared<State>(clock)) {
  state_->executable = std::move(executable);
  state_->arguments = std::move(arguments);
  state_->startProcess = std::move(startProcess);
  state_->replyTimeout = replyTimeout;
}

KdeWaylandHelper::~KdeWaylandHelper() {
  state_->disposed = true;
  state_->answerPending();
  if (state_->process) state_->process->kill();
}

Task<void> KdeWaylandHelper::start() {
  std::shared_ptr<State> state = state_;
  if (state->process || state->disposed) co_return;
  state->process = std::make_shared<ChildProcess>(state->startProcess(state->executable, state->arguments));
  state->process->setLineLimit(kKdeHelperOutputLineLimit);
  state->process->setErrorLineLimit(kKdeHelperErrorLineLimit);
  detach(State::readErrors(state, state->process), [](std::exception_ptr) {});
  detach(State::readOutput(state, state->process), [](std::exception_ptr) {});
}

Subscription KdeWaylandHelper::listenEvents(std::function<void(const StreamItem<KdeWaylandSourceEvent>&)> listener) {
  if (state_->eventsClosed) {
    listener(StreamItem<KdeWaylandSourceEvent>::end());
    return Subscription();
  }
  return state_->events.listen(std::move(listener));
}

Task<CaptureAgentControlAck> KdeWaylandHelper::control(CaptureAgentControlCommand command) {
  std::shared_ptr<State> state = state_;
  std::string requestId = "control-" + std::to_string(state->clock->now().micros()) + "-" +
                          std::to_string(state->nextControlNumber++);
  if (!state->process || state->disposed) {
    co_return notAccepted(requestId, command, CaptureAgentHealthState::stopped, "helper process is not running");
  }
  if (state->protocolVersion && *state->protocolVersion != kKdeHelperProtocolVersion) {
    co_return notAccepted(requestId, command, CaptureAgentHealthState::degraded, "helper protocol is incompatible");
  }
  Completer<CaptureAgentControlAck> result;
  state->pendingControls[requestId] = State::PendingControl{result, command};
  Task<bool> written =
      State::writeLine(state->process, "CONTROL " + requestId + " " + std::string(enumName(command)));
  const bool sent = co_await std::move(written);
  if (!sent) {
    // A helper that no longer reads never answers: no reason to wait.
    state->pendingControls.erase(requestId);
    co_return notAccepted(requestId, command, CaptureAgentHealthState::stopped, "helper process is not running");
  }
  try {
    Task<CaptureAgentControlAck> reply = withTimeout(result.future(), state->replyTimeout);
    CaptureAgentControlAck ack = co_await std::move(reply);
    co_return ack;
  } catch (const TimeoutError&) {
  }
  state->pendingControls.erase(requestId);
  co_return notAccepted(requestId, command, CaptureAgentHealthState::degraded, "control request timed out");
}

Task<ScreenshotResult> KdeWaylandHelper::capture(std::string cacheKey, std::string windowUuid) {
  std::shared_ptr<State> state = state_;
  if (!state->process || state->disposed) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive);
  }
  if (state->protocolVersion != kKdeHelperProtocolVersion) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::incompatibleHelper);
  }
  // Both go into the CAPTURE line as fields: refused before anything is
  // written, so no second line can be injected.
  if (!isValidScreenshotCacheKey(cacheKey) || !isSafeField(cacheKey)) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::captureDenied);
  }
  if (!isSafeField(windowUuid)) co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::windowGone);

  std::uint64_t token = state->nextCaptureToken++;
  auto replaced = state->pendingCaptures.find(cacheKey);
  if (replaced != state->pendingCaptures.end()) {
    State::PendingCapture older = std::move(replaced->second);
    state->pendingCaptures.erase(replaced);
    if (!older.result.isCompleted()) {
      older.result.complete(ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive));
    }
  }
  Completer<ScreenshotResult> result;
  state->pendingCaptures[cacheKey] = State::PendingCapture{result, windowUuid, token};
  Task<bool> writing = State::writeLine(state->process, "CAPTURE " + cacheKey + " " + windowUuid + " inline");
  const bool written = co_await std::move(writing);
  if (!written) {
    // Nothing will answer a request that never reached the helper.
    auto own = state->pendingCaptures.find(cacheKey);
    if (own != state->pendingCaptures.end() && own->second.token == token) state->pendingCaptures.erase(own);
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive);
  }
  try {
    Task<ScreenshotResult> reply = withTimeout(result.future(), state->replyTimeout);
    ScreenshotResult shot = co_await std::move(reply);
    co_return shot;
  } catch (const TimeoutError&) {
  }
  // Only this request's own entry: a newer capture of the key keeps waiting.
  auto own = state->pendingCaptures.find(cacheKey);
  if (own != state->pendingCaptures.end() && own->second.token == token) state->pendingCaptures.erase(own);
  co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive);
}

Task<bool> KdeWaylandHelper::acknowledgeDurableEvent(std::string deliveryId) {
  std::shared_ptr<State> state = state_;
  if (!state->process || state->disposed) co_return false;
  if (deliveryId.size() > kDeliveryIdLimit || !isSafeField(deliveryId)) co_return false;
  Task<bool> written = State::writeLine(state->process, "ACK_EVENT " + deliveryId);
  bool ok = co_await std::move(written);
  co_return ok;
}

Task<std::optional<int>> KdeWaylandHelper::exitCode() {
  std::shared_ptr<ChildProcess> process = state_->process;
  if (!process) co_return std::nullopt;
  Task<ProcessExit> waiting = process->wait();
  ProcessExit exit = co_await std::move(waiting);
  if (exit.exitCode) co_return exit.exitCode;
  co_return 128 + exit.signal.value_or(0);
}

std::vector<std::string> KdeWaylandHelper::recentStderrLines() const {
  return {state_->recentErrorLines.begin(), state_->recentErrorLines.end()};
}

std::string KdeWaylandHelper::exitDiagnostic(int code) const {
  std::string text = "exitCode=" + std::to_string(code);
  if (state_->recentErrorLines.empty()) return text;
  text += " stderr=";
  bool first = true;
  for (const std::string& line : state_->recentErrorLines) {
    if (!first) text += " | ";
    text += line;
    first = false;
  }
  return text;
}

std::optional<std::int64_t> KdeWaylandHelper::protocolVersion() const { return state_->protocolVersion; }
std::optional<CaptureAgentHello> KdeWaylandHelper::hello() const { return state_->hello; }
std::optional<int> KdeWaylandHelper::pid() const {
  if (!state_->process) return std::nullopt;
  return state_->process->pid();
}

Task<void> KdeWaylandHelper::dispose() {
  std::shared_ptr<State> state = state_;
  if (state->disposed) co_return;
  state->disposed = true;
  std::shared_ptr<ChildProcess> process = state->process;
  state->answerPending();
  state->closeEvents();
  if (!process) co_return;
  process->closeInput();
  process->terminate();
  try {
    Task<ProcessExit> waiting = withTimeout(process->wait(), kTerminateGrace);
    co_await std::move(waiting);
    co_return;
  } catch (const TimeoutError&) {
  }
  process->kill();
  Task<ProcessExit> reaped = process->wait();
  co_await std::move(reaped);
}

}  // namespace qv::tracking
