// Subscription: RAII handle of one listener on a stream or notifier.
// Destroying or cancelling it removes the listener; that is safe after the
// source died and during an emission (a listener removed mid-emission is not
// called any more, one added mid-emission is first called at the next one).
// A listener runs in the context that was current when it subscribed, not in
// the emitter's, so tasks it starts inherit the subscriber's values.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/context_map.h"

namespace qv {

namespace detail {

class ListenerSlot {
 public:
  virtual ~ListenerSlot() = default;
  bool active = true;
};

class ListenerRegistry {
 public:
  virtual ~ListenerRegistry() = default;
  virtual void remove(const ListenerSlot& slot) = 0;
};

}  // namespace detail

class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ListenerRegistry> registry, std::weak_ptr<detail::ListenerSlot> slot)
      : registry_(std::move(registry)), slot_(std::move(slot)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      registry_ = std::move(other.registry_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto slot = slot_.lock()) {
      slot->active = false;
      if (auto registry = registry_.lock()) registry->remove(*slot);
    }
    slot_.reset();
    registry_.reset();
  }
  bool isActive() const {
    auto slot = slot_.lock();
    return slot && slot->active;
  }

 private:
  std::weak_ptr<detail::ListenerRegistry> registry_;
  std::weak_ptr<detail::ListenerSlot> slot_;
};

namespace detail {

// The listeners of one source, called in subscription order. Held by
// shared_ptr; an emission keeps the list alive even if a listener destroys
// the source.
template <class... Args>
class ListenerList final : public ListenerRegistry, public std::enable_shared_from_this<ListenerList<Args...>> {
 public:
  using Listener = std::function<void(const Args&...)>;

  Subscription add(Listener listener) {
    auto slot = std::make_shared<Slot>(std::move(listener));
    slots_.push_back(slot);
    return Subscription(this->weak_from_this(), slot);
  }

  // Adds a listener and calls it at once with args (a replay); later
  // emissions reach the same listener object.
  Subscription addAndCall(Listener listener, const Args&... args) {
    auto keepAlive = this->shared_from_this();
    auto slot = std::make_shared<Slot>(std::move(listener));
    slots_.push_back(slot);
    Subscription subscription(this->weak_from_this(), slot);
    slot->call(args...);
    return subscription;
  }

  void notify(const Args&... args) {
    auto keepAlive = this->shared_from_this();
    const std::vector<std::shared_ptr<Slot>> snapshot = slots_;
    for (const auto& slot : snapshot) {
      if (slot->active) slot->call(args...);
    }
  }

  void remove(const ListenerSlot& slot) override {
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s.get() == &slot; });
    if (it != slots_.end()) slots_.erase(it);
  }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot final : ListenerSlot {
    explicit Slot(Listener listener) : listener(std::move(listener)), context(Context::current()) {}
    void call(const Args&... args) {
      ContextScope scope(context);
      listener(args...);
    }
    Listener listener;
    Context context;
  };

  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace detail
}  // namespace qv
