// Cooperative cancellation: a CancellationSource decides, its tokens tell.
// Thread-safe. A callback registered on a token runs once, on the thread that
// cancels (at once when the token is already cancelled); destroying its
// registration unregisters it and waits for it if it is running elsewhere.
#pragma once

#include <functional>
#include <memory>

namespace qv {

namespace detail {
struct CancellationState;
}

class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  ~CancellationRegistration();

  void reset();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, unsigned long id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancellationState> state_;
  unsigned long id_ = 0;
};

class CancellationToken {
 public:
  // A token that is never cancelled.
  CancellationToken() = default;

  bool isCancelled() const;
  CancellationRegistration onCancel(std::function<void()> callback) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancellationState> state_;
};

class CancellationSource {
 public:
  CancellationSource();

  CancellationToken token() const { return CancellationToken(state_); }
  // Idempotent; runs the registered callbacks.
  void cancel();
  bool isCancelled() const;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace qv
