// What the application root reads of the session: its generation (the key of
// the whole screen tree), whether a transition runs or failed, whether a
// profile is attached, and the way out of a failed transition.
#pragma once

#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"

namespace qv {

class RootSession {
 public:
  virtual ~RootSession() = default;

  virtual ValueNotifier<int>& generation() = 0;
  virtual bool isTransitioning() = 0;
  virtual std::optional<std::string> transitionFailure() = 0;
  virtual bool hasAttachedProfile() = 0;
  virtual Task<void> recoverFailedSession() = 0;
};

// The process's session, through Di.
class DiRootSession final : public RootSession {
 public:
  ValueNotifier<int>& generation() override;
  bool isTransitioning() override;
  std::optional<std::string> transitionFailure() override;
  bool hasAttachedProfile() override;
  Task<void> recoverFailedSession() override;
};

}  // namespace qv
