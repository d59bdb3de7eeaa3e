// AuthStateSource: the sign-in state as a service reads it, the current
// AuthState and the stream that replays it to a new listener, then every
// change. The authentication state holder implements it.
#pragma once

#include "base/async/stream.h"
#include "quillvane/services/api/auth_state.h"

namespace qv {

class AuthStateSource {
 public:
  virtual ~AuthStateSource() = default;
  virtual const AuthState& state() const = 0;
  virtual BehaviorStream<AuthState>& states() = 0;
};

}  // namespace qv
