// Observers for screen controllers. ChangeNotifier tells its listeners that
// something changed; ValueNotifier<T> holds a value and tells them when it
// changes to a different one. Listeners are called synchronously in
// subscription order; a listener may destroy the notifier.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/async/subscription.h"

namespace qv {

class ChangeNotifier {
 public:
  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  Subscription addListener(std::function<void()> listener) { return listeners_->add(std::move(listener)); }
  bool hasListeners() const { return !listeners_->empty(); }

  void notifyListeners() {
    auto listeners = listeners_;
    listeners->notify();
  }

 private:
  std::shared_ptr<detail::ListenerList<>> listeners_ = std::make_shared<detail::ListenerList<>>();
};

template <class T>
class ValueNotifier : public ChangeNotifier {
 public:
  explicit ValueNotifier(T initial) : value_(std::move(initial)) {}

  const T& value() const { return value_; }
  // Notifies only when the new value differs from the held one.
  void setValue(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    notifyListeners();
  }

 private:
  T value_;
};

}  // namespace qv
