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
#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/codex/codex_app_server_factory.h"
#include "quillvane/services/ai/codex/codex_app_server_models.h"
#include "quillvane/services/ai/codex/codex_transport.h"
#include "quillvane/shutdown/app_lifecycle.h"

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

class CodexAppServerService {
 public:
  struct Options {
    ProcessCodexAppServerSessionFactory::Options factory;
    Duration closeWait = std::chrono::seconds(15);
    Duration loginWait = std::chrono::seconds(300);
    Duration turnWait = std::chrono::seconds(180);
    Duration interruptWait = std::chrono::seconds(2);
    // Told about the service while it holds a child or a start.
    AppLifecycle* lifecycle = &AppLifecycle::instance();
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
  // The detached state starts closeAll; the others do nothing.
  void didChangeAppLifecycleState(AppLifecycleState state);
  bool isObservingLifecycle() const;

  // Signs the profile's child in with a ChatGPT account in the browser.
  // `isCurrent` tells whether the profile is still the caller's; `openUrl`
  // opens a trusted sign-in URL, failing with an AiNoteGenerationException.
  using OpenUrl = std::function<Task<void>(std::string url)>;
  Task<void> connect(std::string profileKey, std::function<bool()> isCurrent, OpenUrl openUrl);
  Task<bool> isConnected(std::string profileKey);
  // Starts a child when none runs, so that the sign-out reaches it.
  Task<void> signOut(std::string profileKey);
  // Hidden models included.
  Task<std::vector<CodexAppServerModel>> listModels(std::string profileKey);
  // https, port 443, no user information, one of the two sign-in hosts.
  bool isTrustedAuthUri(const std::string& uri) const;

  // The note written by one turn over the profile's session; nothing starts
  // before the first next().
  std::unique_ptr<AiNoteGenerationStream> generate(const AiNoteGenerationRequest& request,
                                                   const AiNoteGenerationConnection& connection);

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
  // What a generation's listener receives for any error.
  static AiNoteGenerationException safeGenerationFailure(std::exception_ptr error);

  // For the sign-in and the generation runs.
  bool isProfileSession(const std::string& profileKey, const std::shared_ptr<CodexAppServerSession>& session) const;
  // Drops the profile's entry when it is `session`.
  void forgetSession(const std::string& profileKey, const std::shared_ptr<CodexAppServerSession>& session);
  bool isSignInRejected(const std::string& profileKey) const;
  void setSignInRejected(const std::string& profileKey, bool rejected);
  // Cancels the profile's start in progress and waits for its clean-ups,
  // unless callers other than the `ownWaits` of the caller wait for it;
  // false when it was left running for them.
  Task<bool> cancelStartup(std::string profileKey, std::size_t ownWaits);
  bool hasStartup(const std::string& profileKey) const;
  // closeAll runs or ran, or a session of the profile is closing.
  bool isClosingOrClosed(const std::string& profileKey) const;
  void stopObservingIfIdle();
  const Options& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::ai
