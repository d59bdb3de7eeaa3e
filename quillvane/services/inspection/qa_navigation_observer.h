// Follows the application navigator's route stack for the QA inspection
// snapshot: which route shows, which page lies under it and whether a
// transition still animates. Lives for the whole process and keeps following
// the navigator across sessions; its lists start over when the navigator
// changes or a route is pushed onto an empty stack. Loop thread only; reading
// a snapshot changes nothing but the dropping of settled transitions.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/services/navigation/route.h"

namespace qv {

class QaNavigationObserver : public RouteObserver {
 public:
  QaNavigationObserver() = default;

  void didPush(const RoutePtr& route, const RoutePtr& previousRoute) override;
  void didPop(const RoutePtr& route, const RoutePtr& previousRoute) override;
  void didRemove(const RoutePtr& route, const RoutePtr& previousRoute) override;
  void didReplace(const RoutePtr& newRoute, const RoutePtr& oldRoute) override;

  // {"schema":1,"available",...,"destinations"}, in that member order.
  nlohmann::ordered_json snapshot();

  std::uint64_t version() const { return version_; }

 private:
  void adoptNavigatorOf(const RoutePtr& route);
  void dropStableWatchedRoutes();
  void watch(const RoutePtr& route);
  void track(const RoutePtr& route);
  void moveToTop(const RoutePtr& route);
  void untrack(const RoutePtr& route);
  bool isTracked(const RoutePtr& route) const;
  void finishEvent();
  bool isAvailable(const RoutePtr& top) const;
  bool anyTransitionRuns() const;

  std::vector<RoutePtr> stack_;
  std::vector<RoutePtr> watched_;
  const Navigator* navigator_ = nullptr;
  bool hasSeenEvent_ = false;
  std::uint64_t version_ = 0;
};

}  // namespace qv
