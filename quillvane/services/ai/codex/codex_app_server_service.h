// The one owner of Codex app-server children: at most one ready session per
// local profile, started on first need under a bounded start-up, checked
// against the runtime policy, and closed on request, on its own exit, or when
// the application goes away.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/ai/codex/codex_app_server_factory.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

// A session handed out by the service: tells it when it closes or fails.
class OwnedCodexSession final : public CodexAppServerSession {
 public:
  struct Callbacks {
    std::function<void()> onClosing;
    std::function<void()> onClosed;
    std::function<void(const AiNoteGenerationException&)> onFailure;
  };
  static std::shared_ptr<OwnedCodexSession> create(std::shared_ptr<ProcessCodexAppServerSession> inner,
                                                   Callbacks callbacks);

  Task<CodexJson> request(std::string method, CodexJson params) override;
  Task<void> notify(std::string method, CodexJson params) override;
  int listen(CodexNotificationListener listener) override { return inner_->listen(std::move(listener)); }
  void removeListener(int id) override { inner_->removeListener(id); }
  const std::string& codexHome() const override { return inner_->codexHome(); }
  const std::string& workingDirectory() const override { return inner_->workingDirectory(); }
  Task<void> close() override { return close(false); }
  // With `logout`, signs the child out first ("account/logout").
  Task<void> close(bool logout);
  bool isClosing() const { return closeOperation_.has_value(); }
  int pid() const { return inner_->pid(); }

 private:
  OwnedCodexSession(std::shared_ptr<ProcessCodexAppServerSession> inner, Callbacks callbacks)
      : inner_(std::move(inner)), callbacks_(std::move(callbacks)) {}
  static Task<void> runClose(std::shared_ptr<OwnedCodexSession> self, bool logout);

  std::shared_ptr<ProcessCodexAppServerSession> inner_;
  Callbacks callbacks_;
  std::optional<Completer<void>> closeOperation_;
  std::weak_ptr<OwnedCodexSession> self_;
};

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class CodexAppServerService {
 public:
  struct Options {
    ProcessCodexAppServerSessionFactory::Options factory;
    Duration closeWait = std::chrono::seconds(15);
  };

  // The process-wide instance; `configureShared` sets its options before
  // first use (the data directory of the application).
  static CodexAppServerService& shared();
  static void configureShared(Options options);

  explicit CodexAppServerService(Options options);
  ~CodexAppServerService();
  CodexAppServerService(const CodexAppServerService&) = delete;
  CodexAppServerService& operator=(const CodexAppServerService&) = delete;

  // The profile's ready session, starting one when needed; concurrent callers
  // share one start.
  Task<std::shared_ptr<CodexAppServerSession>> session(std::string profileKey);
  // Closes the profile's session and start without signing out.
  Task<void> closeProfile(std::string profileKey) { return closeProfile(std::move(profileKey), false, false); }
  Task<void> closeProfile(std::string profileKey, bool logout, bool startIfMissing);
  // Concurrent calls share one operation.
  Task<void> closeAll();
  void didChangeAppLifecycleState(AppLifecycleState state);

  // The lasting failure of a profile whose child could not be stopped.
  std::optional<AiNoteGenerationException> failureOf(const std::string& profileKey) const;
  bool hasSession(const std::string& profileKey) const;
  bool closedAll() const;
  const std::set<std::string>& rejectedSignIns() const;

  // A request whose failures are generation exceptions.
  static Task<CodexJson> requestSafely(std::shared_ptr<CodexAppServerSession> session, std::string method,
                                       CodexJson params);
  static Task<CodexJson> readAccount(std::shared_ptr<CodexAppServerSession> session);
  static bool isChatGptAccount(const CodexJson& reply);
  // Marks the profile's stored sign-in rejected while `session` is its ready one.
  void authenticationFailed(const std::string& profileKey, const std::shared_ptr<CodexAppServerSession>& session);
  // The failure of a note turn from its "error" member.
  static AiNoteGenerationException mapTurnFailure(const CodexJson& error);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::ai
