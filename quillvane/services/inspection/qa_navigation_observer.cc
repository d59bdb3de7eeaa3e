#include "quillvane/services/inspection/qa_navigation_observer.h"

#include <algorithm>

namespace qv {

namespace {

const char* routeKindText(RouteKind kind) {
  switch (kind) {
    case RouteKind::page:
      return "page";
    case RouteKind::popup:
      return "popup";
    case RouteKind::other:
      break;
  }
  return "other";
}

nlohmann::ordered_json nameOrNull(const RoutePtr& route) {
  if (!route || !route->name()) return nullptr;
  return *route->name();
}

nlohmann::ordered_json destinations() {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  map["tracker"] = "/";
  map["settings"] = "/settings";
  map["profile"] = "/user";
  map["login"] = "/login";
  map["privacy_sync"] = "/synchronization";
  map["data_access"] = "/encryption-settings";
  return map;
}

}  // namespace

void QaNavigationObserver::didPush(const RoutePtr& route, const RoutePtr& previousRoute) {
  adoptNavigatorOf(route);
  dropStableWatchedRoutes();
  if (!previousRoute) {
    stack_.clear();
    watched_.clear();
    hasSeenEvent_ = false;
  }
  if (previousRoute && !isTracked(previousRoute)) track(previousRoute);
  moveToTop(route);
  watch(route);
  watch(previousRoute);
  finishEvent();
}

void QaNavigationObserver::didPop(const RoutePtr& route, const RoutePtr& previousRoute) {
  adoptNavigatorOf(route);
  dropStableWatchedRoutes();
  untrack(route);
  if (previousRoute) {
    moveToTop(previousRoute);
    watch(previousRoute);
  }
  watch(route);
  finishEvent();
}

void QaNavigationObserver::didRemove(const RoutePtr& route, const RoutePtr& previousRoute) {
  adoptNavigatorOf(route);
  dropStableWatchedRoutes();
  untrack(route);
  if (previousRoute && !isTracked(previousRoute)) track(previousRoute);
  finishEvent();
}

void QaNavigationObserver::didReplace(const RoutePtr& newRoute, const RoutePtr& oldRoute) {
  adoptNavigatorOf(newRoute ? newRoute : oldRoute);
  dropStableWatchedRoutes();
  auto old = std::find(stack_.begin(), stack_.end(), oldRoute);
  const bool oldTracked = oldRoute && old != stack_.end();
  const std::size_t position = oldTracked ? static_cast<std::size_t>(old - stack_.begin()) : 0;
  untrack(oldRoute);
  untrack(newRoute);
  if (newRoute) {
    if (oldTracked && position <= stack_.size()) {
      stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(position), newRoute);
    } else {
      stack_.push_back(newRoute);
    }
  }
  watch(oldRoute);
  watch(newRoute);
  finishEvent();
}

nlohmann::ordered_json QaNavigationObserver::snapshot() {
  dropStableWatchedRoutes();
  const RoutePtr top = stack_.empty() ? nullptr : stack_.back();
  const bool available = isAvailable(top);
  RoutePtr page;
  if (available) {
    auto found = std::find_if(stack_.rbegin(), stack_.rend(),
                              [](const RoutePtr& route) { return route->kind() == RouteKind::page; });
    if (found != stack_.rend()) page = *found;
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["schema"] = 1;
  document["available"] = available;
  document["version"] = version_;
  document["routeName"] = available ? nameOrNull(top) : nullptr;
  document["pageRouteName"] = available ? nameOrNull(page) : nullptr;
  document["routeKind"] = available ? nlohmann::ordered_json(routeKindText(top->kind())) : nullptr;
  document["transitioning"] = available && anyTransitionRuns();
  document["destinations"] = destinations();
  return document;
}

void QaNavigationObserver::adoptNavigatorOf(const RoutePtr& route) {
  if (!route) return;
  const Navigator* navigator = route->navigator();
  if (navigator == nullptr || navigator == navigator_) return;
  navigator_ = navigator;
  stack_.clear();
  watched_.clear();
}

void QaNavigationObserver::dropStableWatchedRoutes() {
  std::erase_if(watched_, [](const RoutePtr& route) { return !route->isAnimating(); });
}

void QaNavigationObserver::watch(const RoutePtr& route) {
  if (route && std::find(watched_.begin(), watched_.end(), route) == watched_.end()) watched_.push_back(route);
}

void QaNavigationObserver::track(const RoutePtr& route) { stack_.push_back(route); }

void QaNavigationObserver::moveToTop(const RoutePtr& route) {
  if (!route) return;
  untrack(route);
  stack_.push_back(route);
}

void QaNavigationObserver::untrack(const RoutePtr& route) {
  if (route) std::erase(stack_, route);
}

bool QaNavigationObserver::isTracked(const RoutePtr& route) const {
  return std::find(stack_.begin(), stack_.end(), route) != stack_.end();
}

void QaNavigationObserver::finishEvent() {
  hasSeenEvent_ = true;
  ++version_;
}

bool QaNavigationObserver::isAvailable(const RoutePtr& top) const {
  return hasSeenEvent_ && top && navigator_ != nullptr && top->navigator() == navigator_ && top->isActive() &&
         top->isCurrent();
}

bool QaNavigationObserver::anyTransitionRuns() const {
  auto animating = [](const RoutePtr& route) { return route->isAnimating(); };
  return std::any_of(stack_.begin(), stack_.end(), animating) ||
         std::any_of(watched_.begin(), watched_.end(), animating);
}

}  // namespace qv
