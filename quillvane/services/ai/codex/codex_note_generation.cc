// A note through the profile's Codex child: the session, the account check,
// then one turn whose deltas are the note; a cancel reaches down to the
// start-up, the turn or the session.
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/ai/codex/codex_note_turn.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

class FailedStream final : public AiNoteGenerationStream {
 public:
  explicit FailedStream(AiNoteGenerationException failure) : failure_(std::move(failure)) {}
  Task<std::optional<std::string>> next() override {
    if (delivered_) co_return std::nullopt;
    delivered_ = true;
    throw failure_;
  }
  Task<void> cancel() override {
    delivered_ = true;
    co_return;
  }

 private:
  AiNoteGenerationException failure_;
  bool delivered_ = false;
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct Run : std::enable_shared_from_this<Run> {
  Run(CodexAppServerService& s, AiNoteGenerationRequest r, std::string m, std::string p)
      : service(s), request(std::move(r)), model(std::move(m)), profile(std::move(p)) {}

  CodexAppServerService& service;
  AiNoteGenerationRequest request;
  std::string model;
  std::string profile;
  bool cancelled = false;
  bool ended = false;
  bool waitingForStart = false;
  // Set when the cancel left a start running for other callers: the session
  // it brings is theirs too.
  bool leaveSession = false;
  std::shared_ptr<CodexAppServerSession> session;
  std::shared_ptr<CodexNoteTurn> turn;
  std::optional<Completer<void>> prepared;

  Task<void> closeSession() {
    auto held = session;
    if (!held || leaveSession) co_return;
    try {
      co_await held->close();
    } catch (...) {
    }
  }

  static Task<void> prepare(std::shared_ptr<Run> self) {
    Completer<void> done = *self->prepared;
    try {
      if (self->service.isSignInRejected(self->profile)) throw AiNoteGenerationException(Kind::signInRequired);
      self->waitingForStart = true;
      std::exception_ptr startFailure;
      try {
        self->session = co_await self->service.session(self->profile);
      } catch (...) {
        startFailure = std::current_exception();
      }
      self->waitingForStart = false;
      if (startFailure) std::rethrow_exception(startFailure);
      if (self->cancelled) {
        co_await self->closeSession();
        done.complete();
        co_return;
      }
      CodexJson account;
      std::exception_ptr readFailure;
      try {
        account = co_await CodexAppServerService::readAccount(self->session);
      } catch (const AiNoteGenerationException& failure) {
        if (failure.kind() == Kind::authentication) self->service.authenticationFailed(self->profile, self->session);
        readFailure = std::current_exception();
      }
      if (self->cancelled) {
        co_await self->closeSession();
        done.complete();
        co_return;
      }
      if (readFailure) std::rethrow_exception(readFailure);
      if (!self->service.isProfileSession(self->profile, self->session) ||
          self->service.isSignInRejected(self->profile) || !CodexAppServerService::isChatGptAccount(account)) {
        throw AiNoteGenerationException(Kind::signInRequired);
      }
      CodexAppServerService* service = &self->service;
      const std::string profile = self->profile;
      std::weak_ptr<CodexAppServerSession> weakSession = self->session;
      CodexNoteTurn::Callbacks callbacks{
          .mapTurnFailure = [](const CodexJson& error) { return CodexAppServerService::mapTurnFailure(error); },
          .onSessionAbandoned =
              [service, profile, weakSession] {
                auto held = weakSession.lock();
                if (!held) return;
                detach(
                    [](CodexAppServerService* service, std::shared_ptr<CodexAppServerSession> held) -> Task<void> {
                      try {
                        co_await held->close();
                      } catch (...) {
                      }
                      service->stopObservingIfIdle();
                    }(service, held),
                    [](std::exception_ptr) {});
              },
          .onAuthenticationFailure =
              [service, profile, weakSession] {
                if (auto held = weakSession.lock()) service->authenticationFailed(profile, held);
              }};
      const auto& options = self->service.options();
      self->turn = std::make_shared<CodexNoteTurn>(self->session, self->request, self->model,
                                                   options.factory.deployment, std::move(callbacks),
                                                   CodexNoteTurn::Timings{options.turnWait, options.interruptWait});
      self->turn->start();
      if (self->cancelled) {
        // The turn cleans up after its own start.
        co_await self->turn->cancel();
      }
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
  }
};

class GenerationStream final : public AiNoteGenerationStream {
 public:
  explicit GenerationStream(std::shared_ptr<Run> run) : run_(std::move(run)) {}

  Task<std::optional<std::string>> next() override {
    auto run = run_;
    if (run->cancelled || run->ended) co_return std::nullopt;
    if (!run->prepared) {
      run->prepared.emplace();
      detach(Run::prepare(run), [](std::exception_ptr) {});
    }
    std::exception_ptr failure;
    try {
      auto prepared = *run->prepared;
      co_await prepared.future();
    } catch (...) {
      failure = std::current_exception();
    }
    if (run->cancelled) co_return std::nullopt;
    if (failure) {
      run->ended = true;
      throw CodexAppServerService::safeGenerationFailure(failure);
    }
    std::optional<std::string> delta;
    try {
      delta = co_await run->turn->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (run->cancelled) co_return std::nullopt;
    if (failure) {
      run->ended = true;
      std::rethrow_exception(failure);
    }
    if (!delta) run->ended = true;
    co_return delta;
  }

  Task<void> cancel() override {
    auto run = run_;
    if (run->cancelled || run->ended) co_return;
    run->cancelled = true;
    if (run->prepared && run->service.hasStartup(run->profile)) {
      // A start that others wait for too is theirs to keep.
      const bool cancelled = co_await run->service.cancelStartup(run->profile, run->waitingForStart ? 1 : 0);
      if (!cancelled) run->leaveSession = true;
    }
    if (run->turn) {
      co_await run->turn->cancel();
    } else {
      co_await run->closeSession();
    }
  }

 private:
  std::shared_ptr<Run> run_;
};

}  // namespace

AiNoteGenerationException CodexAppServerService::safeGenerationFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationException& failure) {
    return failure;
  } catch (const CodexRpcFailure& failure) {
    return failure.asGenerationException();
  } catch (const TimeoutError&) {
    return AiNoteGenerationException(Kind::network);
  } catch (...) {
    return AiNoteGenerationException(Kind::provider);
  }
}

std::unique_ptr<AiNoteGenerationStream> CodexAppServerService::generate(const AiNoteGenerationRequest& request,
                                                                        const AiNoteGenerationConnection& connection) {
  const std::string model = trimmed(connection.model);
  if (trimmed(connection.profileId).empty() || model.empty()) {
    return std::make_unique<FailedStream>(AiNoteGenerationException(Kind::invalidConfiguration));
  }
  return std::make_unique<GenerationStream>(std::make_shared<Run>(*this, request, model, connection.profileId));
}

}  // namespace qv::ai
