#include "tracking_x11/x11_composite_screenshot.h"

#include <dlfcn.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>

#include "base/async/serial_gate.h"
#include "base/process/run_process.h"
#include "tracking_x11/x11_screenshot_image.h"

namespace qv::tracking {
namespace {

using Reason = ScreenshotUnavailableReason;

// Loaded and kept: Xlib must never be unloaded once used (x11_libraries.h).
bool libraryHas(const char* soname, std::initializer_list<const char*> symbols) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  for (const char* symbol : symbols) {
    if (dlsym(library, symbol) == nullptr) return false;
  }
  return true;
}

// At most one native capture at a time in the whole process.
SerialGate& captureQueue() {
  static auto* gate = new SerialGate();
  return *gate;
}

X11CompositeCaptureOutcome because(Reason reason) { return X11CompositeCaptureOutcome{std::nullopt, reason}; }

// A worker that hangs is killed; the capture is then a helper failure.
constexpr std::chrono::seconds kWorkerTimeout{20};

}  // namespace

X11CompositeCaptureOutcome parseX11CaptureWorkerOutput(const std::string& output) {
  const auto newline = output.find('\n');
  if (newline == std::string::npos) return because(Reason::helperFailure);
  std::istringstream header(output.substr(0, newline));
  std::string kind;
  header >> kind;
  if (kind == "reason") {
    std::string name;
    header >> name;
    for (Reason reason : enumValues<Reason>()) {
      if (enumName(reason) == name) return because(reason);
    }
    return because(Reason::unknown);
  }
  if (kind != "capture") return because(Reason::helperFailure);
  X11CompositeCapture capture;
  long long micros = 0;
  if (!(header >> capture.windowId >> capture.width >> capture.height >> micros)) {
    return because(Reason::helperFailure);
  }
  capture.capturedAt = Instant::fromMicros(micros);
  std::string path;
  header >> path;
  for (X11CompositeRedirectionPath known : enumValues<X11CompositeRedirectionPath>()) {
    if (enumName(known) == path) capture.path = known;
  }
  capture.jpeg = output.substr(newline + 1);
  return X11CompositeCaptureOutcome{std::move(capture), std::nullopt};
}

bool X11NativeCompositeScreenshotBackend::isRuntimeAvailable() {
  return libraryHas("libX11.so.6", {"XGetImage"}) &&
         libraryHas("libXcomposite.so.1",
                    {"XCompositeNameWindowPixmap", "XCompositeRedirectWindow", "XCompositeUnredirectWindow"});
}

std::filesystem::path X11NativeCompositeScreenshotBackend::defaultWorkerPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path directory = error ? std::filesystem::current_path() : program.parent_path();
  const std::filesystem::path beside = directory / "x11_composite_capture_worker";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return directory.parent_path() / "tools" / "x11_composite_capture_worker";
}

X11NativeCompositeScreenshotBackend::X11NativeCompositeScreenshotBackend(std::optional<std::string> displayName,
                                                                         std::filesystem::path workerPath)
    : display_name_(std::move(displayName)),
      worker_path_(workerPath.empty() ? defaultWorkerPath() : std::move(workerPath)) {}

Task<X11CompositeCaptureOutcome> X11NativeCompositeScreenshotBackend::capture(std::uint64_t windowId) {
  auto state = state_;
  if (state->closed) co_return because(Reason::helperUnresponsive);
  Task<SerialGate::Guard> waiting = captureQueue().acquire();
  SerialGate::Guard turn = co_await std::move(waiting);
  if (state->closed) co_return because(Reason::helperUnresponsive);
  X11CompositeCaptureOutcome outcome;
  try {
    ProcessSpec spec{worker_path_.string(), display_name_.value_or(""), std::to_string(windowId)};
    spec.timeout = kWorkerTimeout;
    spec.standardError = ErrorStream::kDiscard;
    Task<ProcessResult> running = runProcess(std::move(spec));
    ProcessResult result = co_await std::move(running);
    outcome = result.exit.succeeded() ? parseX11CaptureWorkerOutput(result.standardOutput)
                                      : because(Reason::helperFailure);
  } catch (...) {
    outcome = because(Reason::helperFailure);
  }
  turn.release();
  if (state->closed) co_return because(Reason::helperUnresponsive);
  co_return outcome;
}

X11ActiveWindowScreenshotDriver::X11ActiveWindowScreenshotDriver(std::shared_ptr<X11CompositeScreenshotBackend> backend)
    : backend_(std::move(backend)) {}

Task<ScreenshotResult> X11ActiveWindowScreenshotDriver::capture(std::string cacheKey, std::string windowUuid) {
  auto state = state_;
  auto backend = backend_;
  if (state->disposed) co_return ScreenshotResult::unavailable(Reason::captureDenied);
  const auto window = parseX11WindowUuid(windowUuid);
  if (!window || *window == 0) co_return ScreenshotResult::unavailable(Reason::windowGone);
  const std::int64_t generation = state->generation;
  X11CompositeCaptureOutcome outcome;
  try {
    Task<X11CompositeCaptureOutcome> capturing = backend->capture(*window);
    outcome = co_await std::move(capturing);
  } catch (...) {
    co_return ScreenshotResult::unavailable(Reason::helperFailure);
  }
  if (state->disposed || state->generation != generation) {
    co_return ScreenshotResult::unavailable(Reason::helperUnresponsive);
  }
  if (!outcome.capture) co_return ScreenshotResult::unavailable(outcome.reason.value_or(Reason::unknown));
  X11CompositeCapture& frame = *outcome.capture;
  if (frame.windowId != *window || !hasJpegMarkers(frame.jpeg)) {
    co_return ScreenshotResult::unavailable(Reason::helperFailure);
  }
  std::ostringstream uuid;
  uuid << "0x" << std::hex << frame.windowId;
  ScreenshotReference reference;
  reference.cacheKey = std::move(cacheKey);
  reference.capturedAt = frame.capturedAt;
  reference.windowUuid = uuid.str();
  reference.width = frame.width;
  reference.height = frame.height;
  co_return ScreenshotResult::captured(std::move(reference), std::move(frame.jpeg));
}

void X11ActiveWindowScreenshotDriver::dispose() {
  if (state_->disposed) return;
  state_->disposed = true;
  ++state_->generation;
  backend_->dispose();
}

}  // namespace qv::tracking
