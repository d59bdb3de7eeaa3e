#include "tracking_kde_wayland/kde_wayland_helper_app_dbus_client.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/async/sleep.h"
#include "base/process/child_process.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/white_space.h"
#include "tracking_kde_wayland/kde_wayland_helper.h"
#include "tracking_linux_host_integration/helper_shot_result.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv::tracking {
namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<char16_t> hexUnit(std::string_view digits) {
  if (digits.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (char c : digits.substr(0, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return static_cast<char16_t>(value);
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lines of one output stream joined by "\n"; a line over the reader's
// limit is dropped whole while it is read.
Task<std::string> readAll(std::shared_ptr<ChildProcess> process, bool errorStream) {
  std::string text;
  while (true) {
    std::optional<std::string> line;
    try {
      Task<std::optional<std::string>> next = errorStream ? process->readErrorLine() : process->readLine();
      line = co_await std::move(next);
    } catch (const ProcessLineTooLongError&) {
      continue;
    } catch (const ProcessIoError&) {
      break;
    }
    if (!line) break;
    if (!text.empty()) text += '\n';
    text += *line;
  }
  co_return text;
}

}  // namespace

std::optional<std::string> unwrapGdbusStringTuple(std::string_view raw) {
  std::string_view text = trimWhiteSpace(raw);
  constexpr std::string_view kOpen = "('";
  constexpr std::string_view kClose = "',)";
  if (text.size() < kOpen.size() + kClose.size() || !text.starts_with(kOpen) || !text.ends_with(kClose)) {
    return std::nullopt;
  }
  std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
  std::string out;
  // A high surrogate waiting for its low half; 0 for none (never a surrogate).
  char16_t pendingHigh = 0;
  auto flushHigh = [&] {
    if (pendingHigh) appendUtf8(out, 0xFFFD);
    pendingHigh = 0;
  };
  for (std::size_t at = 0; at < inner.size(); ++at) {
    char c = inner[at];
    if (c != '\\') {
      flushHigh();
      out += c;
      continue;
    }
    if (at + 1 >= inner.size()) return std::nullopt;
    char escaped = inner[++at];
    if (escaped == 'u') {
      std::optional<char16_t> unit = hexUnit(inner.substr(at + 1));
      if (!unit) return std::nullopt;
      at += 4;
      if (isHighSurrogate(*unit)) {
        flushHigh();
        pendingHigh = *unit;
      } else if (isLowSurrogate(*unit) && pendingHigh) {
        appendUtf8(out, 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (*unit - 0xDC00));
        pendingHigh = 0;
      } else {
        flushHigh();
        appendUtf8(out, isLowSurrogate(*unit) ? 0xFFFD : *unit);
      }
      continue;
    }
    flushHigh();
    if (escaped == 'n') {
      out += '\n';
    } else if (escaped == 'r') {
      out += '\r';
    } else if (escaped == 't') {
      out += '\t';
    } else {
      out += escaped;
    }
  }
  flushHigh();
  return withValidUtf8(out);
}

bool isWellKnownBusName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  int elements = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    std::string_view element = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A leading "-" would also read as an option of gdbus.
    if (element.empty() || (element.front() >= '0' && element.front() <= '9') || element.front() == '-') return false;
    for (char c : element) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
      if (!allowed) return false;
    }
    ++elements;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return elements >= 2;
}

std::optional<std::string> kdeHelperAppBusNameFromLinuxConfig(std::string_view jsonText) {
  if (!jsonNestsWithin(jsonText)) return std::nullopt;
  const Json config = Json::parse(jsonText, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  auto name = config.find("kdeHelperAppBusName");
  if (name == config.end() || !name->is_string() || !isWellKnownBusName(name->get<std::string>())) {
    return std::nullopt;
  }
  return name->get<std::string>();
}

std::string gvariantStringLiteral(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (unsigned char c : withValidUtf8(text)) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

KdeWaylandHelperAppDbusClient::KdeWaylandHelperAppDbusClient(Options options) : options_(std::move(options)) {
  if (!options_.runCommand) options_.runCommand = runBoundedCommand;
}

Task<GdbusCommandResult> KdeWaylandHelperAppDbusClient::runBoundedCommand(std::vector<std::string> argv) {
  if (argv.empty()) throw ProcessStartError("No program to run.");
  std::optional<std::string> found = findHelperExecutable(argv.front(), std::getenv("PATH"));
  if (!found) throw ProcessStartError(argv.front() + " is not on PATH.");
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.argv.front() = *found;
  // A killed program leaves no gdbus behind.
  spec.endWithParent = true;
  auto process = std::make_shared<ChildProcess>(ChildProcess::start(std::move(spec)));
  process->setLineLimit(kKdeHelperOutputLineLimit);
  process->setErrorLineLimit(kKdeHelperErrorLineLimit);
  process->closeInput();
  std::vector<Task<std::string>> reads;
  reads.push_back(readAll(process, false));
  reads.push_back(readAll(process, true));
  std::vector<std::string> outputs = co_await whenAll(std::move(reads));
  Task<ProcessExit> waiting = process->wait();
  const ProcessExit exit = co_await std::move(waiting);
  GdbusCommandResult result;
  result.exitCode = exit.exitCode ? *exit.exitCode : 128 + exit.signal.value_or(0);
  result.standardOutput = std::move(outputs[0]);
  result.standardError = std::move(outputs[1]);
  co_return result;
}

Task<KdeWaylandHelperAppDbusClient::Reply> KdeWaylandHelperAppDbusClient::call(
    std::string method, std::vector<std::string> arguments, std::optional<std::int64_t> timeoutSeconds) {
  std::vector<std::string> argv = {options_.gdbusExecutable, "call", "--session"};
  if (timeoutSeconds) {
    argv.push_back("--timeout");
    argv.push_back(std::to_string(*timeoutSeconds));
  }
  argv.insert(argv.end(), {"--dest", options_.busName, "--object-path", kKdeHelperAppObjectPath, "--method",
                           interfaceName() + "." + method});
  for (const std::string& argument : arguments) argv.push_back(gvariantStringLiteral(argument));
  GdbusCommandResult result;
  try {
    Task<GdbusCommandResult> running = options_.runCommand(std::move(argv));
    result = co_await std::move(running);
  } catch (const std::exception& error) {
    co_return Reply{std::nullopt, "gdbus call failed: " + withValidUtf8(error.what())};
  }
  if (result.exitCode != 0) {
    std::string error = "gdbus exited " + std::to_string(result.exitCode);
    const std::string detail(trimWhiteSpace(withValidUtf8(result.standardError)));
    if (!detail.empty()) error += ": " + detail;
    co_return Reply{std::nullopt, std::move(error)};
  }
  std::optional<std::string> value = unwrapGdbusStringTuple(withValidUtf8(result.standardOutput));
  if (!value) co_return Reply{std::nullopt, std::string("unexpected gdbus reply shape")};
  co_return Reply{std::move(value), std::nullopt};
}

Task<KdeWaylandHelperAppDbusClient::Reply> KdeWaylandHelperAppDbusClient::callHelloAfterActivation() {
  Task<Reply> first = call("Hello", {}, std::nullopt);
  Reply reply = co_await std::move(first);
  for (int retries = 0; reply.error && reply.error->find("UnknownObject") != std::string::npos &&
                        retries < options_.activationRetryAttempts;
       ++retries) {
    Task<void> waiting = sleepFor(options_.activationRetryDelay);
    co_await std::move(waiting);
    Task<Reply> again = call("Hello", {}, std::nullopt);
    reply = co_await std::move(again);
  }
  co_return reply;
}

KdeWaylandHelperAppHandshake KdeWaylandHelperAppDbusClient::readHello(const std::string& value) {
  KdeWaylandHelperAppHandshake handshake;
  Json object;
  if (jsonNestsWithin(value)) object = Json::parse(value, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    handshake.error = "malformed hello reply";
    return handshake;
  }
  auto version = object.find("protocolVersion");
  if (version == object.end() || !version->is_number()) {
    handshake.error = "hello reply is missing protocolVersion";
    return handshake;
  }
  const double number = version->get<double>();
  if (!(number > -1e15 && number < 1e15)) {
    handshake.error = "hello reply is missing protocolVersion";
    return handshake;
  }
  handshake.protocolVersion = static_cast<std::int64_t>(number);
  try {
    handshake.hello = CaptureAgentHello::fromJson(object);
  } catch (const std::exception&) {
    handshake.hello.reset();
  }
  auto screenshots = object.find("appDbusScreenshotCapture");
  handshake.screenshotCapture = screenshots != object.end() && screenshots->is_boolean() && screenshots->get<bool>();
  auto lifecycle = object.find("lifecycleState");
  if (lifecycle != object.end() && lifecycle->is_object()) handshake.lifecycleState = *lifecycle;
  return handshake;
}

Task<KdeWaylandHelperAppHandshake> KdeWaylandHelperAppDbusClient::hello() {
  Task<Reply> calling = callHelloAfterActivation();
  const Reply reply = co_await std::move(calling);
  if (reply.error) {
    KdeWaylandHelperAppHandshake handshake;
    handshake.error = reply.error;
    co_return handshake;
  }
  co_return readHello(*reply.value);
}

Task<ScreenshotResult> KdeWaylandHelperAppDbusClient::captureActiveWindow(std::string cacheKey,
                                                                         std::string windowUuid) {
  if (!isValidScreenshotCacheKey(cacheKey)) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::captureDenied);
  }
  const std::string request = Json{{"windowUuid", windowUuid}}.dump();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.captureTimeout).count();
  Reply reply;
  try {
    Task<Reply> calling = withTimeout(call("CaptureActiveWindow", {cacheKey, request}, seconds),
                                      options_.captureTimeout + std::chrono::seconds(2));
    reply = co_await std::move(calling);
  } catch (const TimeoutError&) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperUnresponsive);
  }
  if (reply.error) {
    co_return ScreenshotResult::unavailable(reply.error->find("UnknownMethod") != std::string::npos
                                                ? ScreenshotUnavailableReason::incompatibleHelper
                                                : ScreenshotUnavailableReason::helperUnresponsive);
  }
  Json shot;
  if (jsonNestsWithin(*reply.value)) shot = Json::parse(*reply.value, nullptr, false);
  auto reqId = shot.is_object() ? shot.find("reqId") : shot.end();
  if (!shot.is_object() || reqId == shot.end() || !reqId->is_string() || reqId->get<std::string>() != cacheKey) {
    co_return ScreenshotResult::unavailable(ScreenshotUnavailableReason::helperFailure);
  }
  co_return requireBoundedJpeg(screenshotResultFromHelperShotJson(shot, windowUuid, cacheKey));
}

Task<bool> KdeWaylandHelperAppDbusClient::acknowledgeEvent(std::string deliveryId) {
  if (deliveryId.empty() || utf16Length(deliveryId) > kKdeHelperAppDeliveryIdLimit) co_return false;
  Task<Reply> calling = call("AcknowledgeEvent", {deliveryId}, std::nullopt);
  const Reply reply = co_await std::move(calling);
  co_return !reply.error && reply.value == "accepted";
}

}  // namespace qv::tracking
