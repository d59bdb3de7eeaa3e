#include "quillvane/services/navigation/navigation_service.h"

#include <utility>

namespace qv {

Task<std::any> NavigationService::navigateTo(const std::string& routeName, std::any arguments) {
  return mounted().pushNamed(routeName, std::move(arguments));
}

void NavigationService::navigateBack() { mounted().pop(std::any()); }

void NavigationService::replaceWith(const std::string& routeName, std::any arguments) {
  mounted().replaceNamed(routeName, std::move(arguments));
}

std::optional<std::string> NavigationService::currentRouteName() const {
  if (navigator_ == nullptr) return std::nullopt;
  const RoutePtr route = navigator_->currentRoute();
  if (!route) return std::nullopt;
  return route->name();
}

Navigator& NavigationService::mounted() const {
  if (navigator_ == nullptr) throw NavigatorNotMountedError();
  return *navigator_;
}

}  // namespace qv
