#include "quillvane/services/ai/codex/codex_transport.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

bool isIn(const std::optional<std::string>& name, std::initializer_list<const char*> names) {
  if (!name) return false;
  return std::any_of(names.begin(), names.end(), [&](const char* each) { return *name == each; });
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::exception_ptr unavailable() {
  return std::make_exception_ptr(AiNoteGenerationException(Kind::runtimeUnavailable));
}

}  // namespace

CodexErrorInfo CodexErrorInfo::from(const CodexJson* info) {
  CodexErrorInfo result;
  if (!info) return result;
  if (info->is_string()) {
    result.name = info->get<std::string>();
    return result;
  }
  if (!info->is_object() || info->empty()) return result;
  result.name = info->begin().key();
  auto own = info->find("httpStatusCode");
  if (own != info->end() && own->is_number_integer()) {
    result.httpStatus = own->get<std::int64_t>();
    return result;
  }
  for (const auto& value : *info) {
    if (!value.is_object()) continue;
    auto status = value.find("httpStatusCode");
    if (status != value.end() && status->is_number_integer()) {
      result.httpStatus = status->get<std::int64_t>();
      break;
    }
  }
  return result;
}

std::optional<Kind> codexFailureKind(const CodexErrorInfo& info, std::optional<std::int64_t> code,
                                     const std::string& message) {
  const std::string text = lowered(message);
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("keyring") || has("keychain") || has("credential store") || (has("secret") && has("service"))) {
    return Kind::secureStorageUnavailable;
  }
  if (const auto status = info.httpStatus) {
    if (*status == 401 || *status == 403) return Kind::authentication;
    if (*status == 402 || *status == 429) return Kind::quota;
    if (*status == 404) return Kind::unavailable;
    if (*status == 408) return Kind::network;
    if (*status >= 500) return Kind::unavailable;
  }
  if (isIn(info.name, {"usageLimitExceeded", "UsageLimitExceeded", "rateLimitExceeded", "RateLimitExceeded"})) {
    return Kind::quota;
  }
  if (isIn(info.name, {"unauthorized", "Unauthorized"})) return Kind::authentication;
  if (isIn(info.name, {"httpConnectionFailed", "HttpConnectionFailed", "responseStreamConnectionFailed",
                       "ResponseStreamConnectionFailed", "responseStreamDisconnected",
                       "ResponseStreamDisconnected", "responseTooManyFailedAttempts",
                       "ResponseTooManyFailedAttempts"})) {
    return Kind::network;
  }
  if (isIn(info.name, {"serverOverloaded", "contextWindowExceeded", "internalServerError", "InternalServerError"})) {
    return Kind::unavailable;
  }
  if (isIn(info.name, {"badRequest"})) return Kind::invalidConfiguration;
  if (code == -32601) return Kind::runtimeUnsupported;
  return std::nullopt;
}

CodexRpcFailure CodexRpcFailure::fromJson(const CodexJson& error) {
  if (!error.is_object()) return CodexRpcFailure(std::nullopt, std::nullopt);
  std::optional<std::int64_t> code;
  auto codeMember = error.find("code");
  if (codeMember != error.end() && !codeMember->is_null()) {
    if (!codeMember->is_number_integer()) throw std::invalid_argument("error code is not an integer");
    code = codeMember->get<std::int64_t>();
  }
  const CodexJson* info = nullptr;
  auto data = error.find("data");
  if (data != error.end() && data->is_object()) {
    auto found = data->find("codexErrorInfo");
    if (found != data->end()) info = &*found;
  }
  auto messageMember = error.find("message");
  const std::string message =
      messageMember != error.end() && messageMember->is_string() ? messageMember->get<std::string>() : "";
  return CodexRpcFailure(code, codexFailureKind(CodexErrorInfo::from(info), code, message));
}

Task<void> discardErrorOutput(std::shared_ptr<ChildProcess> process) {
  for (;;) {
    try {
      if (!co_await process->readErrorLine()) co_return;
    } catch (const ProcessLineTooLongError&) {
    } catch (...) {
      co_return;
    }
  }
}

Task<bool> reapChildProcess(std::shared_ptr<ChildProcess> process, Duration wait, bool signal) {
  if (signal) process->terminate();
  try {
    co_await withTimeout(process->wait(), wait);
    co_return true;
  } catch (const TimeoutError&) {
  }
  process->kill();
  try {
    co_await withTimeout(process->wait(), wait);
    co_return true;
  } catch (const TimeoutError&) {
  }
  co_return false;
}

struct ProcessCodexAppServerSession::State : std::enable_shared_from_this<State> {
  std::string codexHome;
  std::string workingDirectory;
  std::shared_ptr<ChildProcess> process;
  CodexSessionTimings timings;
  Completer<AiNoteGenerationException> cleanupFailure;
  std::map<std::int64_t, Completer<CodexJson>> pending;
  std::map<int, CodexNotificationListener> listeners;
  int nextListener = 0;
  std::int64_t nextId = 0;
  bool closed = false;
  bool exited = false;
  bool notificationsDone = false;
  std::optional<Completer<void>> closeOperation;

  void failPending() {
    auto entries = std::move(pending);
    pending.clear();
    for (auto& [id, completer] : entries) {
      if (!completer.isCompleted()) completer.fail(unavailable());
    }
  }

  void failTransport() {
    if (closed) return;
    closed = true;
    failPending();
    detach(closeSession(shared_from_this()), [](std::exception_ptr) {});
  }

  void endNotifications() {
    if (notificationsDone) return;
    notificationsDone = true;
    auto all = std::move(listeners);
    listeners.clear();
    for (auto& [id, listener] : all) {
      if (listener.onDone) listener.onDone();
    }
  }

  void publish(const CodexJson& message) {
    // A listener may remove itself or others while it runs.
    std::vector<int> ids;
    for (const auto& [id, listener] : listeners) ids.push_back(id);
    for (int id : ids) {
      auto found = listeners.find(id);
      if (found != listeners.end() && found->second.onNotification) {
        auto call = found->second.onNotification;
        call(message);
      }
    }
  }

  void handleLine(const std::string& line) {
    if (closed) return;
    if (line.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
      failTransport();
      return;
    }
    try {
      CodexJson message = CodexJson::parse(line);
      if (!message.is_object()) throw std::invalid_argument("not an object");
      auto id = message.find("id");
      const bool hasId = id != message.end() && !id->is_null();
      const bool isReply = message.contains("result") || message.contains("error");
      if (hasId && id->is_number_integer() && isReply) {
        auto entry = pending.find(id->get<std::int64_t>());
        auto error = message.find("error");
        if (error == message.end() || error->is_null()) {
          if (entry == pending.end() || entry->second.isCompleted()) return;
          auto result = message.find("result");
          entry->second.complete(result != message.end() && result->is_object() ? *result : CodexJson::object());
        } else {
          CodexRpcFailure failure = CodexRpcFailure::fromJson(*error);
          if (entry == pending.end() || entry->second.isCompleted()) return;
          entry->second.fail(std::make_exception_ptr(failure));
        }
        return;
      }
      auto method = message.find("method");
      if (method == message.end() || !method->is_string()) return;
      if (hasId) {
        CodexJson refusal = {{"id", *id}, {"error", {{"code", -32601}, {"message", "Unsupported request."}}}};
        detach(process->writeLine(refusal.dump()), [self = weak_from_this()](std::exception_ptr) {
          if (auto state = self.lock()) state->failTransport();
        });
        return;
      }
      publish(message);
    } catch (...) {
      failTransport();
    }
  }

  static Task<void> readOutput(std::shared_ptr<State> self) {
    for (;;) {
      std::optional<std::string> line;
      try {
        line = co_await self->process->readLine();
      } catch (...) {
        // A read error or a line over the limit: the channel cannot be trusted.
        break;
      }
      if (!line) break;
      self->handleLine(*line);
      if (self->closed) break;
    }
    self->failTransport();
  }

  static Task<void> watchExit(std::shared_ptr<State> self) {
    co_await self->process->wait();
    self->exited = true;
    self->failTransport();
  }

  static Task<void> closeSession(std::shared_ptr<State> self) {
    if (!self->closeOperation) {
      self->closeOperation.emplace();
      detach(closeProcess(self), [](std::exception_ptr) {});
    }
    co_await self->closeOperation->future();
  }

  static Task<void> closeProcess(std::shared_ptr<State> self) {
    self->closed = true;
    self->failPending();
    bool ended = false;
    try {
      ended = co_await reapChildProcess(self->process, self->timings.exitWait, !self->exited);
    } catch (...) {
    }
    self->process->closeInput();
    self->endNotifications();
    if (ended) {
      self->exited = true;
      self->closeOperation->complete();
      co_return;
    }
    if (!self->cleanupFailure.isCompleted()) {
      self->cleanupFailure.complete(AiNoteGenerationException(Kind::runtimeUnavailable));
    }
    self->closeOperation->fail(unavailable());
  }
};

std::shared_ptr<ProcessCodexAppServerSession> ProcessCodexAppServerSession::create(std::string codexHome,
                                                                                   ChildProcess process,
                                                                                   std::string workingDirectory,
                                                                                   CodexSessionTimings timings) {
  auto state = std::make_shared<State>();
  state->codexHome = std::move(codexHome);
  state->workingDirectory = std::move(workingDirectory);
  state->process = std::make_shared<ChildProcess>(std::move(process));
  state->timings = timings;
  state->process->setLineLimit(kCodexMaxLineBytes);
  state->process->setErrorLineLimit(64 * 1024);
  detach(State::readOutput(state), [](std::exception_ptr) {});
  detach(discardErrorOutput(state->process), [](std::exception_ptr) {});
  detach(State::watchExit(state), [](std::exception_ptr) {});
  return std::shared_ptr<ProcessCodexAppServerSession>(new ProcessCodexAppServerSession(state));
}

ProcessCodexAppServerSession::~ProcessCodexAppServerSession() {
  // The child is reaped by close(); a session dropped unclosed still ends it.
  if (!state_->closeOperation) detach(State::closeSession(state_), [](std::exception_ptr) {});
}

Task<CodexJson> ProcessCodexAppServerSession::request(std::string method, CodexJson params) {
  auto state = state_;
  if (state->closed) throw AiNoteGenerationException(Kind::runtimeUnavailable);
  const std::int64_t id = ++state->nextId;
  Completer<CodexJson> reply;
  state->pending.emplace(id, reply);
  CodexJson line = {{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  std::exception_ptr failure;
  CodexJson result;
  try {
    // The reply is kept by its completer, so one that arrives before the
    // write is done is not lost.
    co_await state->process->writeLine(line.dump());
    result = co_await withTimeout(reply.future(), state->timings.request);
  } catch (const TimeoutError&) {
    failure = std::make_exception_ptr(AiNoteGenerationException(Kind::network));
  } catch (...) {
    failure = std::current_exception();
  }
  state->pending.erase(id);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<void> ProcessCodexAppServerSession::notify(std::string method, CodexJson params) {
  auto state = state_;
  if (state->closed) co_return;
  CodexJson line = {{"method", std::move(method)}, {"params", std::move(params)}};
  co_await state->process->writeLine(line.dump());
}

int ProcessCodexAppServerSession::listen(CodexNotificationListener listener) {
  const int id = ++state_->nextListener;
  if (state_->notificationsDone) {
    if (listener.onDone) listener.onDone();
    return id;
  }
  state_->listeners.emplace(id, std::move(listener));
  return id;
}

void ProcessCodexAppServerSession::removeListener(int id) { state_->listeners.erase(id); }
const std::string& ProcessCodexAppServerSession::codexHome() const { return state_->codexHome; }
const std::string& ProcessCodexAppServerSession::workingDirectory() const { return state_->workingDirectory; }
Task<void> ProcessCodexAppServerSession::close() { return State::closeSession(state_); }
Task<AiNoteGenerationException> ProcessCodexAppServerSession::cleanupFailure() {
  return state_->cleanupFailure.future();
}
int ProcessCodexAppServerSession::pid() const { return state_->process->pid(); }

}  // namespace qv::ai
