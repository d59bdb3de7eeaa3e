// Checks that a running Codex child reports the locked-down configuration it
// was started with; every refusal is runtimeUnsupported.
#pragma once

#include <string>

#include "base/async/task.h"
#include "quillvane/services/ai/codex/codex_configuration.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

class CodexNoteRuntimePolicy {
 public:
  explicit CodexNoteRuntimePolicy(CodexDeployment deployment = {}) : deployment_(std::move(deployment)) {}

  // Reads the requirements and the effective configuration. Failures of the
  // two requests pass through unchanged.
  Task<void> verify(CodexAppServerSession& session) const;
  // The reply of a "thread/start".
  static void verifyThread(const CodexJson& reply, const std::string& model, const std::string& workingDirectory);

 private:
  CodexDeployment deployment_;
};

}  // namespace qv::ai
