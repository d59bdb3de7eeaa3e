// Routes and their observers: what a navigator tells the screens and the QA
// inspection about its stack. A route object lives as long as anyone holds it;
// once its navigator has dropped it, it reports inactive and not current.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qv {

class Navigator;

// Page routes are whole screens; pop-ups (dialogs, menus) sit over a page.
enum class RouteKind { page, popup, other };

class Route {
 public:
  virtual ~Route() = default;

  // None for generated routes, which carry no name.
  virtual const std::optional<std::string>& name() const = 0;
  virtual RouteKind kind() const = 0;
  // The navigator whose stack holds (or held) the route; null once that navigator is gone.
  virtual const Navigator* navigator() const = 0;
  // On its navigator's stack.
  virtual bool isActive() const = 0;
  // The top of its navigator's stack.
  virtual bool isCurrent() const = 0;
  // Its push or pop transition is still running.
  virtual bool isAnimating() const = 0;
};

using RoutePtr = std::shared_ptr<const Route>;

// Told synchronously by the navigator, on the loop, after its stack changed.
// previousRoute / oldRoute are null where there is none (a push onto an empty stack).
class RouteObserver {
 public:
  virtual ~RouteObserver() = default;

  virtual void didPush(const RoutePtr& route, const RoutePtr& previousRoute) = 0;
  virtual void didPop(const RoutePtr& route, const RoutePtr& previousRoute) = 0;
  virtual void didRemove(const RoutePtr& route, const RoutePtr& previousRoute) = 0;
  virtual void didReplace(const RoutePtr& newRoute, const RoutePtr& oldRoute) = 0;
  // A route's transition began or ended; read route->isAnimating().
  virtual void didChangeTransition(const RoutePtr& /*route*/) {}
};

}  // namespace qv
