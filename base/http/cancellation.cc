#include "base/http/cancellation.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace qv {

namespace detail {

struct CancellationState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards callbacks and nextId
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  // Held while callbacks run; recursive so a callback may drop its own
  // registration.
  std::recursive_mutex running;
};

}  // namespace detail

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (!state_) return;
  std::lock_guard running(state_->running);
  {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
}

bool CancellationToken::isCancelled() const { return state_ && state_->cancelled.load(); }

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      unsigned long id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancellationRegistration(state_, id);
    }
  }
  callback();
  return {};
}

CancellationSource::CancellationSource()
    : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() {
  std::lock_guard running(state_->running);
  std::map<unsigned long, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationSource::isCancelled() const { return state_->cancelled.load(); }

}  // namespace qv
