// A stack of routes that shows its top route. The application frame mounts
// one per session generation and attaches it to the NavigationService while it
// is mounted; its observer hears every change of the stack.
#pragma once

#include <any>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/navigation/route.h"

namespace qv {

// The navigator has no route of that name, and no generated route for it.
class UnknownRouteError : public std::runtime_error {
 public:
  explicit UnknownRouteError(const std::string& name) : std::runtime_error("No route named " + name + ".") {}
};

class Navigator {
 public:
  virtual ~Navigator() = default;

  // Pushes the named route at once; the task gives the value the route was popped with
  // (empty when popped without one). Throws UnknownRouteError before anything changes.
  virtual Task<std::any> pushNamed(const std::string& name, std::any arguments) = 0;
  // Pops the top route unless it is the only one; returns whether it popped.
  virtual bool pop(std::any result) = 0;
  // Replaces the top route with the named one; the old route's waiter gets an empty result.
  virtual void replaceNamed(const std::string& name, std::any arguments) = 0;
  virtual RoutePtr currentRoute() const = 0;
};

}  // namespace qv
