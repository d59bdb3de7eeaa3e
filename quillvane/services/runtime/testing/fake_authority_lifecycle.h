// A lifecycle whose status the test sets; run() counts the re-checks and may
// move to a prepared status, announcing it as the real gate does.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/async/notifier.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv::testing {

class FakeAuthorityLifecycle : public PersonalAuthorityReconstructionLifecycle {
 public:
  explicit FakeAuthorityLifecycle(PersonalAuthorityState state,
                                  PersonalAuthorityNextAction next = PersonalAuthorityNextAction::none) {
    status_.state = state;
    status_.nextAction = next;
  }

  PersonalAuthorityStatus status() const override { return status_; }
  bool hasFinishedRun() const override { return finishedRun; }
  Subscription addListener(std::function<void()> listener) override {
    return changes_.addListener(std::move(listener));
  }
  Task<PersonalAuthorityStatus> run() override {
    ++runs;
    if (statusAfterRun) set(statusAfterRun->state, statusAfterRun->nextAction);
    finishedRun = true;
    co_return status_;
  }

  void set(PersonalAuthorityState state, PersonalAuthorityNextAction next = PersonalAuthorityNextAction::none) {
    status_.state = state;
    status_.nextAction = next;
    changes_.notifyListeners();
  }
  bool hasListeners() const { return changes_.hasListeners(); }

  int runs = 0;
  bool finishedRun = false;
  std::optional<PersonalAuthorityStatus> statusAfterRun;

 private:
  PersonalAuthorityStatus status_;
  ChangeNotifier changes_;
};

}  // namespace qv::testing
