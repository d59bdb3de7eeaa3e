// The application's routes: the named screens and the generated ones
// ("/verify-email" with an address, "/user/edit" with the personal
// information). Every screen but the one of "/" leaves on Escape through
// `navigateBack`. Screens this build lacks open as placeholder pages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/app/app_navigator.h"

namespace qv {

struct AppRouteName {
  const char* route;
  const char* screen;
};

// Every named route with the screen it opens, in table order.
const std::vector<AppRouteName>& appRouteNames();

// Puts a screen inside what surrounds it (the tracker inside the update alert).
using PageWrapper = std::function<std::unique_ptr<Gtk::Widget>(std::unique_ptr<Gtk::Widget> page)>;

// `navigateBack` runs on Escape; its errors are reported, never thrown.
// `wrapTracker`, when given, wraps the screen of "/". `openUrl` opens
// addresses in the browser for the screens that offer links.
RouteTable makeAppRoutes(std::function<void()> navigateBack, PageWrapper wrapTracker = {},
                         std::function<Task<void>(std::string url)> openUrl = {});

}  // namespace qv
