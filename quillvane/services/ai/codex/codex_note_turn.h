// One note written by a Codex turn: over an open session it checks the
// isolation and the account, picks the model, starts an ephemeral read-only
// thread and one turn, and hands out that turn's message deltas. A cancel
// interrupts the turn, or has the session discarded when its thread state is
// unknown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/codex/codex_app_server_models.h"
#include "quillvane/services/ai/codex/codex_configuration.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

// The model a turn asks for: the one listed model whose id or model equals
// the request exactly, else the one that equals it ignoring case; otherwise
// the requested text as given.
std::string chooseCodexModel(const std::vector<CodexAppServerModel>& models, const std::string& requested);

class CodexNoteTurn final : public AiNoteGenerationStream {
 public:
  struct Callbacks {
    std::function<AiNoteGenerationException(const CodexJson& error)> mapTurnFailure;
    // Closes the session (errors ignored) so that it is never reused.
    std::function<void()> onSessionAbandoned;
    // Marks the profile's sign-in rejected while this session is its own.
    std::function<void()> onAuthenticationFailure;
  };
  struct Timings {
    Duration turnWait = std::chrono::seconds(180);  // for each notification
    Duration interruptWait = std::chrono::seconds(2);
  };

  CodexNoteTurn(std::shared_ptr<CodexAppServerSession> session, AiNoteGenerationRequest request, std::string model,
                CodexDeployment deployment, Callbacks callbacks, Timings timings);
  ~CodexNoteTurn() override;

  // Starts the turn; the first next() does so too.
  void start();
  Task<std::optional<std::string>> next() override;
  // Before the start it only ends the stream; afterwards it interrupts the
  // turn and completes once the clean-up is done.
  Task<void> cancel() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::ai
