#include "quillvane/services/ai/codex/codex_app_server_service.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/detach.h"
#include "base/async/errors.h"
#include "quillvane/services/ai/codex/codex_note_runtime_policy.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

AiNoteGenerationException normalised(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationException& failure) {
    return failure;
  } catch (const CodexRpcFailure& failure) {
    return failure.asGenerationException();
  } catch (...) {
    return AiNoteGenerationException(Kind::runtimeUnavailable);
  }
}

void ignore(std::exception_ptr) {}

}  // namespace

std::shared_ptr<OwnedCodexSession> OwnedCodexSession::create(std::shared_ptr<ProcessCodexAppServerSession> inner,
                                                             Callbacks callbacks) {
  std::shared_ptr<OwnedCodexSession> owned(new OwnedCodexSession(std::move(inner), std::move(callbacks)));
  owned->self_ = owned;
  // A child that could not be reaped closes the owned session too.
  detach(
      [](std::weak_ptr<OwnedCodexSession> weak, Task<AiNoteGenerationException> failure) -> Task<void> {
        co_await std::move(failure);
        if (auto self = weak.lock()) detach(self->close(false), ignore);
      }(owned, owned->inner_->cleanupFailure()),
      ignore);
  return owned;
}

Task<CodexJson> OwnedCodexSession::request(std::string method, CodexJson params) {
  if (isClosing()) throw AiNoteGenerationException(Kind::runtimeUnavailable);
  auto inner = inner_;
  co_return co_await inner->request(std::move(method), std::move(params));
}

Task<void> OwnedCodexSession::notify(std::string method, CodexJson params) {
  if (isClosing()) throw AiNoteGenerationException(Kind::runtimeUnavailable);
  auto inner = inner_;
  co_await inner->notify(std::move(method), std::move(params));
}

Task<void> OwnedCodexSession::close(bool logout) {
  if (!closeOperation_) {
    closeOperation_.emplace();
    auto self = self_.lock();
    if (callbacks_.onClosing) callbacks_.onClosing();
    detach(runClose(self, logout), ignore);
  }
  return closeOperation_->future();
}

Task<void> OwnedCodexSession::runClose(std::shared_ptr<OwnedCodexSession> self, bool logout) {
  std::exception_ptr kept;
  bool stuck = false;
  if (logout) {
    try {
      co_await self->inner_->request("account/logout", CodexJson::object());
    } catch (...) {
      kept = std::current_exception();
    }
  }
  try {
    co_await self->inner_->close();
  } catch (...) {
    stuck = true;
    if (!kept) kept = std::make_exception_ptr(AiNoteGenerationException(Kind::runtimeUnavailable));
  }
  if (self->callbacks_.onClosed) self->callbacks_.onClosed();
  if (!kept) {
    self->closeOperation_->complete();
    co_return;
  }
  const AiNoteGenerationException failure = normalised(kept);
  // Only a child that could not be reaped is lasting; a failed sign-out of a
  // child that then exited fails this close alone.
  if (stuck && self->callbacks_.onFailure) self->callbacks_.onFailure(failure);
  self->closeOperation_->fail(std::make_exception_ptr(failure));
}

struct StartInProgress {
  std::shared_ptr<CodexStartup> startup;
  std::size_t waiters = 0;
  Completer<void> settled;
  Completer<std::shared_ptr<CodexAppServerSession>> result;
};

struct CodexAppServerService::State : std::enable_shared_from_this<State>, AppLifecycleObserver {
  explicit State(Options options)
      : options(options), factory(options.factory), closeWait(options.closeWait), policy(options.factory.deployment) {}
  ~State() override {
    if (observingLifecycle && options.lifecycle) options.lifecycle->removeObserver(this);
  }

  Options options;
  ProcessCodexAppServerSessionFactory factory;
  Duration closeWait;
  CodexNoteRuntimePolicy policy;
  std::map<std::string, std::shared_ptr<OwnedCodexSession>> sessions;
  std::map<std::string, std::shared_ptr<StartInProgress>> startups;
  std::map<std::string, AiNoteGenerationException> failures;
  std::vector<std::pair<std::shared_ptr<OwnedCodexSession>, std::string>> closingSessions;
  std::set<std::string> rejectedSignIns;
  bool closing = false;
  bool closedAll = false;
  std::optional<Completer<void>> closeAllOperation;
  bool observingLifecycle = false;

  void observeLifecycle() {
    if (observingLifecycle || !options.lifecycle) return;
    options.lifecycle->addObserver(this);
    observingLifecycle = true;
  }

  void stopObservingIfIdle() {
    if (!observingLifecycle || !sessions.empty() || !startups.empty() || !closingSessions.empty()) return;
    if (options.lifecycle) options.lifecycle->removeObserver(this);
    observingLifecycle = false;
  }

  void didChangeAppLifecycleState(AppLifecycleState state) override {
    if (state == AppLifecycleState::detached) detach(startCloseAll(shared_from_this()), ignore);
  }

  static Task<void> startCloseAll(std::shared_ptr<State> self) {
    if (!self->closeAllOperation) {
      self->closeAllOperation.emplace();
      Completer<void> done = *self->closeAllOperation;
      detach(runCloseAll(self, done), ignore);
      return done.future();
    }
    return self->closeAllOperation->future();
  }

  void recordFailure(const std::string& profile, const AiNoteGenerationException& failure) {
    failures.emplace(profile, failure);
  }

  bool isClosingProfile(const std::string& profile) const {
    return std::any_of(closingSessions.begin(), closingSessions.end(),
                       [&](const auto& entry) { return entry.second == profile; });
  }

  static Task<std::shared_ptr<CodexAppServerSession>> session(std::shared_ptr<State> self, std::string profile) {
    if (auto failure = self->failures.find(profile); failure != self->failures.end()) throw failure->second;
    if (self->closing || self->isClosingProfile(profile)) throw AiNoteGenerationException(Kind::runtimeUnavailable);
    if (auto ready = self->sessions.find(profile); ready != self->sessions.end()) co_return ready->second;
    auto& entry = self->startups[profile];
    if (!entry) {
      entry = std::make_shared<StartInProgress>();
      entry->startup = std::make_shared<CodexStartup>(self->factory.options().budget);
      detach(
          [](std::weak_ptr<State> weak, std::string profile, Task<AiNoteGenerationException> failure) -> Task<void> {
            AiNoteGenerationException error = co_await std::move(failure);
            if (auto self = weak.lock()) self->recordFailure(profile, error);
          }(self, profile, entry->startup->cleanupFailure()),
          ignore);
      detach(startSession(self, profile, entry), ignore);
    }
    auto start = entry;
    // Counted while waiting, also when the wait is abandoned.
    struct Waiting {
      std::shared_ptr<StartInProgress> start;
      explicit Waiting(std::shared_ptr<StartInProgress> s) : start(std::move(s)) { ++start->waiters; }
      ~Waiting() { --start->waiters; }
    };
    std::exception_ptr failure;
    std::shared_ptr<CodexAppServerSession> result;
    Waiting waiting(start);
    try {
      result = co_await start->result.future();
    } catch (...) {
      failure = std::current_exception();
    }
    if (auto still = self->startups.find(profile); still != self->startups.end() && still->second == start) {
      self->startups.erase(still);
    }
    self->stopObservingIfIdle();
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  static Task<void> startSession(std::shared_ptr<State> self, std::string profile,
                                 std::shared_ptr<StartInProgress> start) {
    CodexStartup& startup = *start->startup;
    self->observeLifecycle();
    std::exception_ptr failure;
    std::shared_ptr<OwnedCodexSession> owned;
    try {
      std::shared_ptr<ProcessCodexAppServerSession> inner;
      try {
        co_await startup.run(startChild(self, profile, start->startup, &inner));
      } catch (...) {
        if (!start->settled.isCompleted()) start->settled.complete();
        throw;
      }
      if (!start->settled.isCompleted()) start->settled.complete();
      std::weak_ptr<State> weak = self;
      auto ownedSlot = std::make_shared<std::weak_ptr<OwnedCodexSession>>();
      owned = OwnedCodexSession::create(
          inner, {.onClosing =
                      [weak, profile, ownedSlot] {
                        auto self = weak.lock();
                        auto session = ownedSlot->lock();
                        if (!self || !session) return;
                        self->closingSessions.emplace_back(session, profile);
                        if (auto ready = self->sessions.find(profile);
                            ready != self->sessions.end() && ready->second == session) {
                          self->sessions.erase(ready);
                        }
                      },
                  .onClosed =
                      [weak, ownedSlot] {
                        auto self = weak.lock();
                        auto session = ownedSlot->lock();
                        if (!self) return;
                        std::erase_if(self->closingSessions, [&](const auto& entry) { return entry.first == session; });
                        self->stopObservingIfIdle();
                      },
                  .onFailure = [weak, profile](const AiNoteGenerationException& failure) {
                    if (auto self = weak.lock()) self->recordFailure(profile, failure);
                  }});
      *ownedSlot = owned;
      startup.own([owned] { return owned->close(false); });
      CodexJson params = {{"clientInfo", {{"name", "quillvane"}, {"title", "Quillvane Desktop"}, {"version", "1.4.2"}}},
                          {"capabilities", {{"experimentalApi", false}}}};
      auto reply = std::make_shared<CodexJson>();
      co_await startup.run(requestInto(owned, "initialize", std::move(params), reply));
      auto home = reply->find("codexHome");
      if (home == reply->end() || !home->is_string() ||
          std::filesystem::path(home->get<std::string>()).lexically_normal() !=
              std::filesystem::path(owned->codexHome()).lexically_normal()) {
        throw AiNoteGenerationException(Kind::runtimeUnsupported);
      }
      co_await startup.run(owned->notify("initialized", CodexJson::object()));
      co_await startup.run(self->policy.verify(*owned));
      startup.check();
      if (owned->isClosing() || self->failures.contains(profile)) {
        throw AiNoteGenerationException(Kind::runtimeUnavailable);
      }
      std::weak_ptr<OwnedCodexSession> weakOwned = owned;
      owned->listen({{}, [weakOwned] {
                       if (auto session = weakOwned.lock()) detach(session->close(false), ignore);
                     }});
      self->sessions[profile] = owned;
    } catch (const TimeoutError&) {
      failure = std::make_exception_ptr(AiNoteGenerationException(Kind::network));
    } catch (const CodexRpcFailure& error) {
      failure = std::make_exception_ptr(error.asGenerationException());
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      startup.cancel();
      try {
        co_await startup.drainCleanup();
      } catch (...) {
      }
    }
    startup.finish();
    self->stopObservingIfIdle();
    if (failure) {
      start->result.fail(failure);
    } else {
      start->result.complete(owned);
    }
  }

  static Task<void> startChild(std::shared_ptr<State> self, std::string profile,
                               std::shared_ptr<CodexStartup> startup,
                               std::shared_ptr<ProcessCodexAppServerSession>* into) {
    *into = co_await self->factory.startWithLifecycle(profile, *startup);
  }

  static Task<void> requestInto(std::shared_ptr<OwnedCodexSession> session, std::string method, CodexJson params,
                                std::shared_ptr<CodexJson> into) {
    *into = co_await session->request(std::move(method), std::move(params));
  }

  static Task<void> closeProfile(std::shared_ptr<State> self, std::string profile, bool logout,
                                 bool startIfMissing) {
    if (auto start = self->startups.find(profile); start != self->startups.end()) {
      auto entry = start->second;
      entry->startup->cancel();
      try {
        co_await entry->result.future();
      } catch (...) {
      }
      if (logout) {
        try {
          co_await withTimeout(entry->settled.future(), self->closeWait);
        } catch (const TimeoutError&) {
          throw AiNoteGenerationException(Kind::runtimeUnavailable);
        }
      }
      try {
        co_await entry->startup->drainCleanup();
      } catch (...) {
      }
    }
    std::shared_ptr<OwnedCodexSession> session;
    if (auto ready = self->sessions.find(profile); ready != self->sessions.end()) {
      session = ready->second;
    } else if (startIfMissing && !self->failures.contains(profile)) {
      session = std::static_pointer_cast<OwnedCodexSession>(co_await State::session(self, profile));
    }
    std::exception_ptr closeFailure;
    if (session) {
      try {
        co_await session->close(logout);
      } catch (...) {
        closeFailure = std::current_exception();
      }
    }
    const auto closing = self->closingSessions;
    for (const auto& [other, key] : closing) {
      if (key != profile) continue;
      try {
        co_await other->close(false);
      } catch (...) {
      }
    }
    self->stopObservingIfIdle();
    if (auto failure = self->failures.find(profile); failure != self->failures.end()) throw failure->second;
    if (closeFailure) std::rethrow_exception(closeFailure);
  }

  static Task<void> closeAll(std::shared_ptr<State> self) {
    self->closing = true;
    for (auto& [profile, start] : self->startups) start->startup->cancel();
    std::vector<std::string> keys;
    auto add = [&](const std::string& key) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    for (const auto& [key, value] : self->sessions) add(key);
    for (const auto& [key, value] : self->startups) add(key);
    for (const auto& [key, value] : self->failures) add(key);
    for (const auto& [session, key] : self->closingSessions) add(key);
    std::vector<Task<void>> closes;
    for (const std::string& key : keys) closes.push_back(closeProfile(self, key, false, false));
    std::exception_ptr failure;
    try {
      if (!closes.empty()) co_await whenAll(std::move(closes));
    } catch (...) {
      failure = std::current_exception();
    }
    self->closing = false;
    self->closedAll = true;
    self->stopObservingIfIdle();
    if (failure) std::rethrow_exception(failure);
  }

  static Task<void> runCloseAll(std::shared_ptr<State> self, Completer<void> done) {
    try {
      co_await closeAll(self);
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
    self->closeAllOperation.reset();
  }
};

namespace {

std::optional<CodexAppServerService::Options>& sharedOptions() {
  static std::optional<CodexAppServerService::Options> options;
  return options;
}

}  // namespace

CodexAppServerService& CodexAppServerService::shared() {
  static CodexAppServerService* service = new CodexAppServerService(sharedOptions().value_or(Options{}));
  return *service;
}

void CodexAppServerService::configureShared(Options options) { sharedOptions() = std::move(options); }

CodexAppServerService::CodexAppServerService(Options options)
    : state_(std::make_shared<State>(std::move(options))) {}
CodexAppServerService::~CodexAppServerService() = default;

Task<std::shared_ptr<CodexAppServerSession>> CodexAppServerService::session(std::string profileKey) {
  return State::session(state_, std::move(profileKey));
}

Task<void> CodexAppServerService::closeProfile(std::string profileKey, bool logout, bool startIfMissing) {
  return State::closeProfile(state_, std::move(profileKey), logout, startIfMissing);
}

Task<void> CodexAppServerService::closeAll() { return State::startCloseAll(state_); }

void CodexAppServerService::didChangeAppLifecycleState(AppLifecycleState state) {
  state_->didChangeAppLifecycleState(state);
}

bool CodexAppServerService::isObservingLifecycle() const { return state_->observingLifecycle; }

bool CodexAppServerService::isProfileSession(const std::string& profileKey,
                                             const std::shared_ptr<CodexAppServerSession>& session) const {
  auto ready = state_->sessions.find(profileKey);
  return ready != state_->sessions.end() && session && ready->second == session;
}

void CodexAppServerService::forgetSession(const std::string& profileKey,
                                          const std::shared_ptr<CodexAppServerSession>& session) {
  if (isProfileSession(profileKey, session)) state_->sessions.erase(profileKey);
}

bool CodexAppServerService::isSignInRejected(const std::string& profileKey) const {
  return state_->rejectedSignIns.contains(profileKey);
}

void CodexAppServerService::setSignInRejected(const std::string& profileKey, bool rejected) {
  if (rejected) {
    state_->rejectedSignIns.insert(profileKey);
  } else {
    state_->rejectedSignIns.erase(profileKey);
  }
}

bool CodexAppServerService::hasStartup(const std::string& profileKey) const {
  return state_->startups.contains(profileKey);
}

Task<bool> CodexAppServerService::cancelStartup(std::string profileKey, std::size_t ownWaits) {
  auto found = state_->startups.find(profileKey);
  if (found == state_->startups.end()) co_return true;
  auto entry = found->second;
  if (entry->waiters > ownWaits) co_return false;
  auto state = state_;
  entry->startup->cancel();
  try {
    co_await entry->result.future();
  } catch (...) {
  }
  try {
    co_await entry->startup->drainCleanup();
  } catch (...) {
  }
  state->stopObservingIfIdle();
  co_return true;
}

void CodexAppServerService::stopObservingIfIdle() { state_->stopObservingIfIdle(); }

const CodexAppServerService::Options& CodexAppServerService::options() const { return state_->options; }

bool CodexAppServerService::isClosingOrClosed(const std::string& profileKey) const {
  return state_->closing || state_->closedAll || state_->isClosingProfile(profileKey);
}

std::optional<AiNoteGenerationException> CodexAppServerService::failureOf(const std::string& profileKey) const {
  auto found = state_->failures.find(profileKey);
  if (found == state_->failures.end()) return std::nullopt;
  return found->second;
}
bool CodexAppServerService::hasSession(const std::string& profileKey) const {
  return state_->sessions.contains(profileKey);
}
bool CodexAppServerService::closedAll() const { return state_->closedAll; }
const std::set<std::string>& CodexAppServerService::rejectedSignIns() const { return state_->rejectedSignIns; }

Task<CodexJson> CodexAppServerService::requestSafely(std::shared_ptr<CodexAppServerSession> session,
                                                     std::string method, CodexJson params) {
  try {
    co_return co_await session->request(std::move(method), std::move(params));
  } catch (const CodexRpcFailure& failure) {
    throw failure.asGenerationException();
  } catch (const TimeoutError&) {
    throw AiNoteGenerationException(Kind::network);
  } catch (const AiNoteGenerationException&) {
    throw;
  } catch (...) {
    throw AiNoteGenerationException(Kind::provider);
  }
}

Task<CodexJson> CodexAppServerService::readAccount(std::shared_ptr<CodexAppServerSession> session) {
  CodexJson params = CodexJson::object();
  params["refreshToken"] = false;
  return requestSafely(std::move(session), "account/read", std::move(params));
}

bool CodexAppServerService::isChatGptAccount(const CodexJson& reply) {
  auto account = reply.find("account");
  return account != reply.end() && account->is_object() && account->value("type", CodexJson()) == "chatgpt" &&
         reply.value("requiresOpenaiAuth", CodexJson()) == true;
}

void CodexAppServerService::authenticationFailed(const std::string& profileKey,
                                                 const std::shared_ptr<CodexAppServerSession>& session) {
  auto ready = state_->sessions.find(profileKey);
  if (ready != state_->sessions.end() && ready->second == session) state_->rejectedSignIns.insert(profileKey);
}

AiNoteGenerationException CodexAppServerService::mapTurnFailure(const CodexJson& error) {
  if (!error.is_object()) return AiNoteGenerationException(Kind::provider);
  auto member = error.find("codexErrorInfo");
  const CodexErrorInfo info = CodexErrorInfo::from(member == error.end() ? nullptr : &*member);
  auto named = [&](std::initializer_list<const char*> names) {
    return info.name && std::any_of(names.begin(), names.end(), [&](const char* name) { return *info.name == name; });
  };
  if (const auto status = info.httpStatus) {
    if (*status == 401 || *status == 403) return AiNoteGenerationException(Kind::authentication);
    if (*status == 402 || *status == 429) return AiNoteGenerationException(Kind::quota);
    if (*status == 408) return AiNoteGenerationException(Kind::network);
    if (*status == 404 || *status >= 500) return AiNoteGenerationException(Kind::unavailable);
  }
  if (named({"usageLimitExceeded", "UsageLimitExceeded", "rateLimitExceeded", "RateLimitExceeded"})) {
    return AiNoteGenerationException(Kind::quota);
  }
  if (named({"unauthorized", "Unauthorized"})) return AiNoteGenerationException(Kind::authentication);
  if (named({"httpConnectionFailed", "HttpConnectionFailed", "responseStreamConnectionFailed",
             "ResponseStreamConnectionFailed", "responseStreamDisconnected", "ResponseStreamDisconnected",
             "responseTooManyFailedAttempts", "ResponseTooManyFailedAttempts"})) {
    return AiNoteGenerationException(Kind::network);
  }
  if (named({"serverOverloaded", "contextWindowExceeded", "ContextWindowExceeded", "internalServerError",
             "InternalServerError"})) {
    return AiNoteGenerationException(Kind::unavailable);
  }
  if (named({"badRequest"})) return AiNoteGenerationException(Kind::invalidConfiguration);
  return AiNoteGenerationException(Kind::provider);
}

}  // namespace qv::ai
