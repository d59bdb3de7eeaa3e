// The account screens of the route table: "/login", "/register" and
// "/forgot-password" over the session's ApiBloc, "/verify-email" built for
// an address, "/user" over the session's UserBloc, "/user/edit" for the
// personal information it is given, and "/about". A session without those holders gets
// the placeholder page. Each screen is wrapped by `wrap`, which makes Escape
// leave the screen unless the screen refuses (the adoption choice does).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/app/app_navigator.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {

// Wraps a page so that Escape closes it unless `refuseBack` answers true.
using EscapeWrapper =
    std::function<std::unique_ptr<Gtk::Widget>(std::unique_ptr<Gtk::Widget> page, std::function<bool()> refuseBack,
                                               std::shared_ptr<Gtk::Widget*> shownAs)>;

// `openUrl` opens the about screen's links and the feedback campaign.
void addAccountRoutes(RouteTable& table, const EscapeWrapper& wrap,
                      std::function<Task<void>(std::string url)> openUrl = {});
// The builder of "/verify-email"; none for another name.
std::optional<RoutePageBuilder> accountGeneratedRoute(const std::string& name, const EscapeWrapper& wrap);

// Shows a notice on the page on top of the navigator once the navigation a
// screen asked for in the same turn has run: a screen that leaves right
// after its notice would otherwise take the notice with it. Nothing is shown
// while no navigator is mounted.
void showNoticeOnFollowingPage(std::function<std::shared_ptr<NavigationService>()> navigation, std::string message,
                               AppSnackBarSeverity severity);

}  // namespace qv
