// The bounded start-up of a Codex child: a deadline, cancellation, and the
// clean-ups that reap whatever the start had begun once it is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "base/process/child_process.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

inline constexpr Duration kCodexStartupBudget = std::chrono::seconds(15);

class CodexStartup final : public CodexCleanupFailureSource {
 public:
  using Cleanup = std::function<Task<void>()>;

  explicit CodexStartup(Duration budget = kCodexStartupBudget);
  CodexStartup(const CodexStartup&) = delete;
  CodexStartup& operator=(const CodexStartup&) = delete;

  // Runs the action unless cancelled; a cancellation ends the run at once
  // with runtimeUnavailable. Errors of the action pass through.
  Task<void> run(Task<void> action);
  // Registered while running; started at once when already cancelled.
  void own(Cleanup cleanup);
  // runtimeUnavailable once cancelled.
  void check() const;
  bool isCancelled() const;
  // Starts every registered clean-up, in registration order; once.
  void cancel();
  // Stops the deadline; an explicit cancel still runs the clean-ups.
  void finish();
  // Waits for every started clean-up; runtimeUnavailable when one failed.
  Task<void> drainCleanup();
  Task<AiNoteGenerationException> cleanupFailure() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// SIGTERM, at most 2 s, SIGKILL, at most 2 s, then closes the child's input;
// runtimeUnavailable when it still runs.
Task<void> reapCodexStartupProcess(std::shared_ptr<ChildProcess> process);

}  // namespace qv::ai
