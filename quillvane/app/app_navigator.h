// The application frame's navigator: a stack of route pages of which the top
// one shows. Routes come from a table of named routes and a generator for
// routes built from their name and argument (those carry no name). While it
// lives it is the NavigationService's navigator, and its observer hears every
// push, pop and replace. It never pops its last route.
#pragma once

#include <gtkmm.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/services/navigation/navigation_service.h"

namespace qv {

using RoutePageBuilder = std::function<std::unique_ptr<Gtk::Widget>(const std::any& arguments)>;

struct RouteTable {
  std::map<std::string, RoutePageBuilder> named;
  // A builder for a name the table lacks, or none when there is no such route.
  std::function<std::optional<RoutePageBuilder>(const std::string& name)> generate;
};

class AppNavigator : public Gtk::Stack, public Navigator {
 public:
  // Opens `initialRoute` (which must exist) and attaches to `service`;
  // `observer` may be null.
  AppNavigator(RouteTable routes, const std::string& initialRoute, RouteObserver* observer, NavigationService& service);
  ~AppNavigator() override;

  Task<std::any> pushNamed(const std::string& name, std::any arguments) override;
  bool pop(std::any result) override;
  void replaceNamed(const std::string& name, std::any arguments) override;
  RoutePtr currentRoute() const override;

  std::size_t depth() const { return entries_.size(); }
  Gtk::Widget* currentPage() const;

 private:
  class PageRoute;
  struct Entry {
    std::shared_ptr<PageRoute> route;
    std::unique_ptr<Gtk::Widget> page;
    Completer<std::any> result;
  };

  // The route's page and whether it has a name; throws UnknownRouteError.
  std::pair<std::unique_ptr<Gtk::Widget>, bool> build(const std::string& name, const std::any& arguments) const;
  Entry& addEntry(const std::string& name, bool named, std::unique_ptr<Gtk::Widget> page);
  void showTop();
  void markStack();
  void onTransitionChanged();

  RouteTable routes_;
  RouteObserver* observer_;
  NavigationService& service_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int next_page_ = 0;
};

}  // namespace qv
