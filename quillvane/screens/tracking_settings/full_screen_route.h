// A page pushed above the current one without a route name of its own: the
// navigator's generated route of this name builds it from the builder given
// as the route's argument.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

namespace qv {

inline constexpr char kFullScreenPageRoute[] = "/full-screen-page";
using FullScreenPageBuilder = std::function<std::unique_ptr<Gtk::Widget>()>;

}  // namespace qv
