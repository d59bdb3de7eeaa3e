// The application's lifecycle as the services see it: observers register
// while they hold something that must end with the application, and the
// shutdown sequence reports the detached state once the session is torn down.
#pragma once

#include <algorithm>
#include <vector>

namespace qv {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycleObserver {
 public:
  virtual ~AppLifecycleObserver() = default;
  virtual void didChangeAppLifecycleState(AppLifecycleState state) = 0;
};

// Loop thread only.
class AppLifecycle {
 public:
  static AppLifecycle& instance() {
    static AppLifecycle* lifecycle = new AppLifecycle();
    return *lifecycle;
  }

  void addObserver(AppLifecycleObserver* observer) {
    if (!isObserving(observer)) observers_.push_back(observer);
  }
  void removeObserver(AppLifecycleObserver* observer) { std::erase(observers_, observer); }
  bool isObserving(const AppLifecycleObserver* observer) const {
    return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }
  // Observers may unregister while they are told.
  void notify(AppLifecycleState state) {
    const std::vector<AppLifecycleObserver*> snapshot = observers_;
    for (AppLifecycleObserver* observer : snapshot) {
      if (isObserving(observer)) observer->didChangeAppLifecycleState(state);
    }
  }

 private:
  std::vector<AppLifecycleObserver*> observers_;
};

}  // namespace qv
