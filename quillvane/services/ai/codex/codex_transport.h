// The client end of a Codex app-server child: JSON objects, one per line, over
// the child's standard input and output. Requests are matched to replies by
// id, server notifications are published whole and synchronously, requests the
// server sends are refused, and everything pending fails once the child goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/process/child_process.h"
#include "base/time/instant.h"
#include "quillvane/services/ai/ai_note_generation.h"

namespace qv::ai {

using CodexJson = nlohmann::ordered_json;

// Listener of a session's notifications. `onDone` runs once when the session
// has closed; a listener added after that gets it at once.
struct CodexNotificationListener {
  std::function<void(const CodexJson&)> onNotification;
  std::function<void()> onDone;
};

class CodexAppServerSession {
 public:
  virtual ~CodexAppServerSession() = default;
  // The "result" object of the reply.
  virtual Task<CodexJson> request(std::string method, CodexJson params) = 0;
  virtual Task<void> notify(std::string method, CodexJson params) = 0;
  // Returns an id for removeListener.
  virtual int listen(CodexNotificationListener listener) = 0;
  virtual void removeListener(int id) = 0;
  virtual const std::string& codexHome() const = 0;
  virtual const std::string& workingDirectory() const = 0;
  // Idempotent: every call shares the first one's outcome.
  virtual Task<void> close() = 0;
};

// Completes (at most once, never with an error) when a child could not be
// made to exit.
class CodexCleanupFailureSource {
 public:
  virtual ~CodexCleanupFailureSource() = default;
  virtual Task<AiNoteGenerationException> cleanupFailure() = 0;
};

// An error reply of the server.
class CodexRpcFailure : public std::runtime_error {
 public:
  CodexRpcFailure(std::optional<std::int64_t> code, std::optional<AiNoteGenerationFailureKind> kind)
      : std::runtime_error("Codex answered with an error."), code_(code), kind_(kind) {}

  // From the value of a reply's "error" member. Throws std::invalid_argument
  // when "code" is there but not an integer (the line is malformed).
  static CodexRpcFailure fromJson(const CodexJson& error);

  std::optional<std::int64_t> code() const { return code_; }
  std::optional<AiNoteGenerationFailureKind> kind() const { return kind_; }
  AiNoteGenerationException asGenerationException() const {
    return AiNoteGenerationException(kind_.value_or(AiNoteGenerationFailureKind::provider));
  }

 private:
  std::optional<std::int64_t> code_;
  std::optional<AiNoteGenerationFailureKind> kind_;
};

// The error name and HTTP status that a "codexErrorInfo" value carries.
struct CodexErrorInfo {
  std::optional<std::string> name;
  std::optional<std::int64_t> httpStatus;
  static CodexErrorInfo from(const CodexJson* info);
};

// The kind of an error reply; none when no rule matches.
std::optional<AiNoteGenerationFailureKind> codexFailureKind(const CodexErrorInfo& info,
                                                            std::optional<std::int64_t> code,
                                                            const std::string& message);

// The longest standard-output line accepted from the child: a longer one is a
// transport failure, so a runaway child cannot exhaust memory.
inline constexpr std::size_t kCodexMaxLineBytes = 16u << 20;

struct CodexSessionTimings {
  Duration request = std::chrono::seconds(20);
  Duration exitWait = std::chrono::seconds(2);  // after SIGTERM, and again after SIGKILL
};

// Reads the child's standard error to its end and drops it.
Task<void> discardErrorOutput(std::shared_ptr<ChildProcess> process);

// Waits for the child to exit: SIGTERM (unless it already exited), at most
// `wait`, then SIGKILL and at most `wait` again. False when it still runs.
Task<bool> reapChildProcess(std::shared_ptr<ChildProcess> process, Duration wait, bool signal = true);

class ProcessCodexAppServerSession final : public CodexAppServerSession, public CodexCleanupFailureSource {
 public:
  // Wires the session to a started child with piped standard output and error.
  static std::shared_ptr<ProcessCodexAppServerSession> create(std::string codexHome, ChildProcess process,
                                                              std::string workingDirectory,
                                                              CodexSessionTimings timings = {});
  ~ProcessCodexAppServerSession() override;

  Task<CodexJson> request(std::string method, CodexJson params) override;
  Task<void> notify(std::string method, CodexJson params) override;
  int listen(CodexNotificationListener listener) override;
  void removeListener(int id) override;
  const std::string& codexHome() const override;
  const std::string& workingDirectory() const override;
  Task<void> close() override;
  Task<AiNoteGenerationException> cleanupFailure() override;

  int pid() const;

  struct State;

 private:
  explicit ProcessCodexAppServerSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qv::ai
