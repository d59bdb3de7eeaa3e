// The account screens of the route table: "/login" and "/forgot-password"
// over the session's ApiBloc, "/verify-email" built for an address, and
// "/user" over the session's UserBloc. A session without those holders gets
// the placeholder page. Each screen is wrapped by `wrap`, which makes Escape
// leave the screen unless the screen refuses (the adoption choice does).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/app/app_navigator.h"

namespace qv {

// Wraps a page so that Escape closes it unless `refuseBack` answers true.
using EscapeWrapper =
    std::function<std::unique_ptr<Gtk::Widget>(std::unique_ptr<Gtk::Widget> page, std::function<bool()> refuseBack,
                                               std::shared_ptr<Gtk::Widget*> shownAs)>;

void addAccountRoutes(RouteTable& table, const EscapeWrapper& wrap);
// The builder of "/verify-email"; none for another name.
std::optional<RoutePageBuilder> accountGeneratedRoute(const std::string& name, const EscapeWrapper& wrap);

}  // namespace qv
