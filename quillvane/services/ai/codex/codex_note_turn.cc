#include "quillvane/services/ai/codex/codex_note_turn.h"

#include <glib.h>

#include <deque>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "base/text/unicode_case.h"
#include "quillvane/services/ai/codex/codex_note_runtime_policy.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

// Every wait of a cancelled turn ends with this; it never reaches the listener.
struct TurnCancelled {};

// Items in arrival order; pop waits for the next one.
template <class T>
class WaitQueue {
 public:
  void push(T item) {
    items_.push_back(std::move(item));
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      waiter.complete();
    }
  }
  Task<T> pop() {
    while (items_.empty()) {
      if (!waiter_) waiter_.emplace();
      Task<void> arrived = waiter_->future();
      co_await std::move(arrived);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  void clear() { items_.clear(); }

 private:
  std::deque<T> items_;
  std::optional<Completer<void>> waiter_;
};

template <class T>
Task<std::optional<T>> asOptional(Task<T> work) {
  co_return co_await std::move(work);
}

template <class T>
Task<std::optional<T>> failWhenCancelled(Task<void> cancelled) {
  co_await std::move(cancelled);
  throw TurnCancelled();
}

struct Output {
  std::optional<std::string> delta;
  std::exception_ptr error;
};

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

std::optional<std::string> stringMember(const CodexJson& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::string chooseCodexModel(const std::vector<CodexAppServerModel>& models, const std::string& requested) {
  std::vector<CodexAppServerModel> keyed;
  for (const CodexAppServerModel& model : models) {
    auto same = std::find_if(keyed.begin(), keyed.end(),
                             [&](const CodexAppServerModel& other) { return other.modelId() == model.modelId(); });
    if (same != keyed.end()) {
      *same = model;
    } else {
      keyed.push_back(model);
    }
  }
  auto matches = [&](auto equal) {
    std::vector<const CodexAppServerModel*> found;
    for (const CodexAppServerModel& model : keyed) {
      if (equal(model.id) || equal(model.model)) found.push_back(&model);
    }
    return found;
  };
  auto found = matches([&](const std::string& text) { return text == requested; });
  if (found.empty()) {
    const std::string lower = toLowerUnicode(requested);
    found = matches([&](const std::string& text) { return !text.empty() && toLowerUnicode(text) == lower; });
  }
  return found.size() == 1 ? found.front()->modelId() : requested;
}

struct CodexNoteTurn::State : std::enable_shared_from_this<State> {
  std::shared_ptr<CodexAppServerSession> session;
  AiNoteGenerationRequest request;
  std::string model;
  CodexNoteRuntimePolicy policy;
  Callbacks callbacks;
  Timings timings;

  bool started = false;
  bool cancelled = false;
  Completer<void> cancelledSignal;
  std::optional<std::string> threadId;
  std::optional<std::string> turnId;
  bool threadRequested = false;
  bool completed = false;
  bool finished = false;
  std::optional<Completer<void>> cleanup;
  std::optional<Completer<void>> runEnded;
  WaitQueue<std::optional<CodexJson>> buffer;  // none: the notifications ended
  WaitQueue<Output> output;
  int listenerId = -1;

  State(std::shared_ptr<CodexAppServerSession> s, AiNoteGenerationRequest r, std::string m, CodexDeployment d,
        Callbacks c, Timings t)
      : session(std::move(s)), request(std::move(r)), model(std::move(m)), policy(std::move(d)),
        callbacks(std::move(c)), timings(t) {}

  // The action's outcome unless the turn is cancelled first.
  template <class T>
  Task<T> active(Task<T> action) {
    if (cancelled) throw TurnCancelled();
    std::exception_ptr failure;
    std::optional<T> value;
    try {
      std::vector<Task<std::optional<T>>> racers;
      racers.push_back(asOptional<T>(std::move(action)));
      racers.push_back(failWhenCancelled<T>(cancelledSignal.future()));
      AnyResult<std::optional<T>> first = co_await whenAny(std::move(racers));
      value = std::move(first.value);
    } catch (...) {
      failure = std::current_exception();
    }
    if (cancelled) throw TurnCancelled();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }

  Task<void> activeVoid(Task<void> action) {
    co_await active([](Task<void> work) -> Task<bool> {
      co_await std::move(work);
      co_return true;
    }(std::move(action)));
  }

  CodexJson threadParams(const std::string& chosen) const {
    return {{"model", chosen},
            {"modelProvider", "openai"},
            {"cwd", session->workingDirectory()},
            {"baseInstructions", request.baseInstructions()},
            {"developerInstructions", ""},
            {"approvalPolicy", "never"},
            {"sandbox", "read-only"},
            {"ephemeral", true}};
  }

  CodexJson turnParams(const std::string& chosen) const {
    CodexJson input = CodexJson::array();
    input.push_back({{"type", "text"}, {"text", request.text()}});
    for (const AiNoteGenerationImage& image : request.images()) {
      input.push_back({{"type", "image"}, {"url", "data:" + image.mimeType() + ";base64," + base64(image.bytes())}});
    }
    return {{"threadId", *threadId}, {"model", chosen}, {"approvalPolicy", "never"}, {"input", std::move(input)}};
  }

  Task<void> steps() {
    validateAiNoteGenerationImages(request.images());
    co_await activeVoid(policy.verify(*session));
    CodexJson params = CodexJson::object();
    params["refreshToken"] = false;
    const CodexJson account = co_await active(session->request("account/read", std::move(params)));
    const auto accountObject = account.find("account");
    if (accountObject == account.end() || stringMember(*accountObject, "type") != "chatgpt" ||
        account.value("requiresOpenaiAuth", CodexJson()) != true) {
      if (callbacks.onAuthenticationFailure) callbacks.onAuthenticationFailure();
      throw AiNoteGenerationException(Kind::signInRequired);
    }
    std::vector<CodexAppServerModel> models;
    try {
      models = co_await active(readCodexAppServerModels(session, true));
    } catch (const TurnCancelled&) {
      throw;
    } catch (const AiNoteGenerationException& failure) {
      if (failure.kind() == Kind::authentication || failure.kind() == Kind::signInRequired) throw;
    } catch (const CodexRpcFailure& failure) {
      const AiNoteGenerationException converted = failure.asGenerationException();
      if (converted.kind() == Kind::authentication || converted.kind() == Kind::signInRequired) throw converted;
    } catch (...) {
    }
    const std::string chosen = chooseCodexModel(models, model);

    threadRequested = true;
    const CodexJson thread = co_await active(session->request("thread/start", threadParams(chosen)));
    CodexNoteRuntimePolicy::verifyThread(thread, chosen, session->workingDirectory());
    const auto threadObject = thread.find("thread");
    threadId = threadObject == thread.end() ? std::nullopt : stringMember(*threadObject, "id");
    if (!threadId) throw AiNoteGenerationException(Kind::runtimeUnsupported);

    co_await activeVoid(policy.verify(*session));
    const CodexJson turn = co_await active(session->request("turn/start", turnParams(chosen)));
    const auto turnObject = turn.find("turn");
    turnId = turnObject == turn.end() ? std::nullopt : stringMember(*turnObject, "id");
    if (!turnId) throw AiNoteGenerationException(Kind::runtimeUnsupported);

    while (true) {
      const std::optional<CodexJson> notification = co_await active(withTimeout(buffer.pop(), timings.turnWait));
      if (!notification) throw AiNoteGenerationException(Kind::runtimeUnavailable);
      const std::string method = stringMember(*notification, "method").value_or("");
      const auto found = notification->find("params");
      if (found == notification->end() || !found->is_object()) continue;
      const CodexJson& params = *found;
      if (stringMember(params, "threadId") != threadId) continue;
      if (method == "item/agentMessage/delta") {
        const auto delta = stringMember(params, "delta");
        if (stringMember(params, "turnId") == turnId && delta && !delta->empty() && !cancelled) {
          output.push({*delta, nullptr});
        }
      } else if (method == "turn/completed") {
        const auto turnInfo = params.find("turn");
        if (turnInfo == params.end() || stringMember(*turnInfo, "id") != turnId) continue;
        if (turnInfo->value("status", CodexJson()) == "completed") {
          completed = true;
          co_return;
        }
        const AiNoteGenerationException failure =
            callbacks.mapTurnFailure ? callbacks.mapTurnFailure(turnInfo->value("error", CodexJson()))
                                     : AiNoteGenerationException(Kind::provider);
        if (failure.kind() == Kind::authentication && callbacks.onAuthenticationFailure) {
          callbacks.onAuthenticationFailure();
        }
        throw failure;
      }
    }
  }

  static Task<void> run(std::shared_ptr<State> self) {
    std::exception_ptr report;
    try {
      co_await self->steps();
    } catch (const TurnCancelled&) {
    } catch (const CodexRpcFailure& failure) {
      report = std::make_exception_ptr(failure.asGenerationException());
    } catch (const TimeoutError&) {
      report = std::make_exception_ptr(AiNoteGenerationException(Kind::network));
    } catch (const AiNoteGenerationException&) {
      report = std::current_exception();
    } catch (...) {
      report = std::make_exception_ptr(AiNoteGenerationException(Kind::provider));
    }
    if (report) {
      try {
        std::rethrow_exception(report);
      } catch (const AiNoteGenerationException& failure) {
        if (failure.kind() == Kind::authentication && self->callbacks.onAuthenticationFailure) {
          self->callbacks.onAuthenticationFailure();
        }
      }
    }
    try {
      co_await stopTurn(self);
    } catch (...) {
      report = std::make_exception_ptr(AiNoteGenerationException(Kind::runtimeUnavailable));
    }
    self->session->removeListener(self->listenerId);
    self->buffer.clear();
    self->finished = true;
    if (!self->cancelled && report) self->output.push({std::nullopt, report});
    self->output.push({std::nullopt, nullptr});
    self->runEnded->complete();
  }

  // Once per turn; later callers share the first one's outcome.
  static Task<void> stopTurn(std::shared_ptr<State> self) {
    if (!self->cleanup) {
      self->cleanup.emplace();
      detach(runStop(self), [](std::exception_ptr) {});
    }
    return self->cleanup->future();
  }

  static Task<void> runStop(std::shared_ptr<State> self) {
    Completer<void> done = *self->cleanup;
    if (self->completed || (!self->threadId && !self->threadRequested && !self->cancelled)) {
      done.complete();
      co_return;
    }
    if (self->threadId && self->turnId) {
      try {
        CodexJson params = CodexJson::object();
        params["threadId"] = *self->threadId;
        params["turnId"] = *self->turnId;
        co_await withTimeout(self->session->request("turn/interrupt", std::move(params)), self->timings.interruptWait);
        done.complete();
        co_return;
      } catch (...) {
      }
    }
    // A session whose thread state is unknown is never reused.
    if (self->callbacks.onSessionAbandoned) self->callbacks.onSessionAbandoned();
    try {
      co_await self->session->close();
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
  }
};

CodexNoteTurn::CodexNoteTurn(std::shared_ptr<CodexAppServerSession> session, AiNoteGenerationRequest request,
                             std::string model, CodexDeployment deployment, Callbacks callbacks, Timings timings)
    : state_(std::make_shared<State>(std::move(session), std::move(request), std::move(model), std::move(deployment),
                                     std::move(callbacks), timings)) {}

CodexNoteTurn::~CodexNoteTurn() = default;

void CodexNoteTurn::start() {
  if (state_->started || state_->finished) return;
  state_->started = true;
  state_->runEnded.emplace();
  // Listening first: nothing sent while requests are in flight is lost.
  std::weak_ptr<State> weak = state_;
  state_->listenerId = state_->session->listen(
      {[weak](const CodexJson& notification) {
         if (auto self = weak.lock()) self->buffer.push(notification);
       },
       [weak] {
         if (auto self = weak.lock()) self->buffer.push(std::nullopt);
       }});
  detach(State::run(state_), [](std::exception_ptr) {});
}

Task<std::optional<std::string>> CodexNoteTurn::next() {
  start();
  auto self = state_;
  Output item = co_await self->output.pop();
  if (item.error) {
    self->output.push({std::nullopt, nullptr});
    std::rethrow_exception(item.error);
  }
  if (!item.delta) self->output.push({std::nullopt, nullptr});
  co_return item.delta;
}

Task<void> CodexNoteTurn::cancel() {
  auto self = state_;
  if (!self->started) {
    if (!self->finished) {
      self->finished = true;
      self->output.push({std::nullopt, nullptr});
    }
    co_return;
  }
  if (self->completed || self->finished) co_return;
  if (!self->cancelled) {
    self->cancelled = true;
    self->output.clear();
    self->cancelledSignal.complete();
  }
  try {
    co_await State::stopTurn(self);
  } catch (...) {
  }
  auto ended = *self->runEnded;
  co_await ended.future();
}

}  // namespace qv::ai
