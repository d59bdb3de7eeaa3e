// The one serialisation of profile-dependent preference work: attaching and
// detaching a profile's preferences and every operation that must act on the
// attached profile's values run strictly one at a time, in the order they were
// queued; a failed operation does not hold up the next. runForProfile runs its
// operation only if the given profile is still the attached one when its turn
// comes, else refuses with "The active profile changed.". An operation takes
// its place in the queue when its task is first awaited (tasks are lazy).
// Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/profile_preference_errors.h"

namespace qv {

class ProfilePreferenceOperationGate {
 public:
  ProfilePreferenceOperationGate() = default;
  ProfilePreferenceOperationGate(const ProfilePreferenceOperationGate&) = delete;
  ProfilePreferenceOperationGate& operator=(const ProfilePreferenceOperationGate&) = delete;

  // The process-wide gate.
  static ProfilePreferenceOperationGate& shared();

  // The profile whose values the live store holds; none at start, while an
  // attach runs, after a failed attach and after a detachment.
  const std::optional<std::string>& profileId() const { return profile_id_; }
  // Tests: back to nothing attached, as at process start.
  void resetForTesting() { profile_id_.reset(); }

  // `operation` is a callable returning a Task; its result or error is passed
  // on. The gate must outlive the returned task.
  template <class F>
  std::invoke_result_t<F&> runForProfile(std::string profileId, F operation) {
    auto checked = [this, id = std::move(profileId), op = std::move(operation)]() mutable {
      return runIfAttached(this, std::move(id), std::move(op));
    };
    return enqueue(std::move(checked));
  }

 private:
  friend class ProfilePreferenceSession;

  template <class F>
  std::invoke_result_t<F&> enqueue(F operation) {
    return queue_.run(std::move(operation));
  }

  template <class F>
  static std::invoke_result_t<F&> runIfAttached(ProfilePreferenceOperationGate* gate, std::string profileId,
                                                F operation) {
    if (gate->profile_id_ != profileId) throw ProfilePreferenceStateError(kActiveProfileChanged);
    co_return co_await operation();
  }

  void setProfileId(std::optional<std::string> profileId) { profile_id_ = std::move(profileId); }

  SerialGate queue_;
  std::optional<std::string> profile_id_;
};

}  // namespace qv
