// The harness's "--recovery STEPS": each named step of a local Personal
// recovery run in order on the attached session, one line per step:
// "recovery step=<step> phase=<completion journal phase or none>
// result=<ok|code>". A failed step ends the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"

namespace qv::test {
class FakeBackend;
class FakeRecoveryService;
}  // namespace qv::test

namespace qv::harness {

struct RecoveryStepHooks {
  // The re-key and the staging of the candidate, as the harness runs them alone.
  std::function<Task<void>()> rekey;
  std::function<Task<void>()> stage;
  // Told after each step that succeeded, with the step's name (the harness's
  // stand-in backend follows what the device did).
  std::function<Task<void>(std::string step)> afterStep;
};

// The step names of "--recovery": true when every step is one of them.
bool areRecoverySteps(const std::vector<std::string>& steps);
// False when a step failed.
Task<bool> runRecoverySteps(std::vector<std::string> steps, RecoveryStepHooks hooks);

// The harness's stand-in backend brought along a recovery: after the re-key
// it serves the inspection and the operations of the hold it finds; after
// the staging, the server's history snapshot (the candidate history) and
// the forward recovery of the staged operation.
class RecoveryStandIn {
 public:
  RecoveryStandIn(qv::test::FakeBackend& fake, std::string principal);
  ~RecoveryStandIn();

  Task<void> follow(std::string step);

 private:
  Task<void> followRekey();
  Task<void> followStage();

  qv::test::FakeBackend& fake_;
  std::string principal_;
  std::unique_ptr<qv::test::FakeRecoveryService> service_;
};

}  // namespace qv::harness
