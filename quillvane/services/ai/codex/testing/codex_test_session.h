// A session over the Codex stand-in started directly as an app server, for
// the tests below the factory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/ai/codex/codex_transport.h"
#include "testing/fakes/codex/installed_fake_codex.h"

namespace qv::ai::test {

// The generation failure kind a task ends with, or none when it succeeds.
template <class T>
std::optional<AiNoteGenerationFailureKind> failureKindOf(Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const AiNoteGenerationException& error) {
    return error.kind();
  }
  return std::nullopt;
}

inline std::shared_ptr<ProcessCodexAppServerSession> startFakeSession(
    const qv::test::InstalledFakeCodex& fake, CodexSessionTimings timings = {},
    std::vector<std::string> arguments = {"app-server", "--listen", "stdio://"}) {
  arguments.insert(arguments.begin(), fake.executable().string());
  ProcessSpec spec(std::move(arguments));
  spec.inheritEnvironment = false;
  spec.environment["CODEX_HOME"] = fake.root().string();
  spec.workingDirectory = fake.root();
  return ProcessCodexAppServerSession::create(fake.root().string(), ChildProcess::start(spec),
                                              fake.root().string(), timings);
}

}  // namespace qv::ai::test
