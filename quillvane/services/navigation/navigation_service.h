// The process-wide navigator key: the application frame's navigator attaches
// while it is mounted, and every caller reaches the current one through here.
// Calls fail with NavigatorNotMountedError while no frame is mounted (waiting
// or recovery screens).
#pragma once

#include <any>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/navigation/navigator.h"
#include "quillvane/services/navigation/route.h"

namespace qv {

class NavigatorNotMountedError : public std::logic_error {
 public:
  NavigatorNotMountedError() : std::logic_error("No application navigator is mounted.") {}
};

class NavigationService {
 public:
  NavigationService() = default;
  NavigationService(const NavigationService&) = delete;
  NavigationService& operator=(const NavigationService&) = delete;

  // Navigation: push (result when popped), pop, replace, the top route's name.
  // navigateTo pushes before it returns; awaiting the task is optional.
  Task<std::any> navigateTo(const std::string& routeName, std::any arguments = {});
  void navigateBack();
  void replaceWith(const std::string& routeName, std::any arguments = {});
  // None when no navigator is mounted or the top route has no name.
  std::optional<std::string> currentRouteName() const;

  // The key: attach replaces any earlier navigator; detach only clears the given one.
  void attach(Navigator& navigator) { navigator_ = &navigator; }
  void detach(const Navigator& navigator) {
    if (navigator_ == &navigator) navigator_ = nullptr;
  }
  Navigator* navigator() const { return navigator_; }

 private:
  Navigator& mounted() const;

  Navigator* navigator_ = nullptr;
};

}  // namespace qv
