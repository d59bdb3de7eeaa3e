#include "quillvane/app/app_navigator.h"

#include <utility>

namespace qv {

class AppNavigator::PageRoute final : public Route {
 public:
  PageRoute(std::optional<std::string> name, const AppNavigator* navigator)
      : name_(std::move(name)), navigator_(navigator) {}

  const std::optional<std::string>& name() const override { return name_; }
  RouteKind kind() const override { return RouteKind::page; }
  const Navigator* navigator() const override { return navigator_; }
  bool isActive() const override { return active_; }
  bool isCurrent() const override { return current_; }
  bool isAnimating() const override { return animating_; }

  std::optional<std::string> name_;
  const AppNavigator* navigator_;
  bool active_ = true;
  bool current_ = false;
  bool animating_ = false;
};

AppNavigator::AppNavigator(RouteTable routes, const std::string& initialRoute, RouteObserver* observer,
                           NavigationService& service)
    : routes_(std::move(routes)), observer_(observer), service_(service) {
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_hexpand(true);
  set_vexpand(true);
  property_transition_running().signal_changed().connect([this] { onTransitionChanged(); });
  auto [page, named] = build(initialRoute, std::any());
  Entry& entry = addEntry(initialRoute, named, std::move(page));
  showTop();
  service_.attach(*this);
  if (observer_) observer_->didPush(entry.route, nullptr);
}

AppNavigator::~AppNavigator() {
  service_.detach(*this);
  for (auto& entry : entries_) {
    entry->route->active_ = false;
    entry->route->current_ = false;
    entry->route->navigator_ = nullptr;
    if (entry->page) remove(*entry->page);
  }
}

Task<std::any> AppNavigator::pushNamed(const std::string& name, std::any arguments) {
  auto [page, named] = build(name, arguments);
  RoutePtr previous = entries_.back()->route;
  Entry& entry = addEntry(name, named, std::move(page));
  showTop();
  Task<std::any> result = entry.result.future();
  if (observer_) observer_->didPush(entry.route, previous);
  return result;
}

bool AppNavigator::pop(std::any result) {
  if (entries_.size() <= 1) return false;
  std::unique_ptr<Entry> top = std::move(entries_.back());
  entries_.pop_back();
  top->route->active_ = false;
  showTop();
  remove(*top->page);
  top->result.complete(std::move(result));
  if (observer_) observer_->didPop(top->route, entries_.back()->route);
  return true;
}

void AppNavigator::replaceNamed(const std::string& name, std::any arguments) {
  auto [page, named] = build(name, arguments);
  std::unique_ptr<Entry> old = std::move(entries_.back());
  entries_.pop_back();
  old->route->active_ = false;
  Entry& entry = addEntry(name, named, std::move(page));
  showTop();
  remove(*old->page);
  old->result.complete(std::any());
  if (observer_) observer_->didReplace(entry.route, old->route);
}

RoutePtr AppNavigator::currentRoute() const {
  if (entries_.empty()) return nullptr;
  return entries_.back()->route;
}

Gtk::Widget* AppNavigator::currentPage() const {
  if (entries_.empty()) return nullptr;
  return entries_.back()->page.get();
}

std::pair<std::unique_ptr<Gtk::Widget>, bool> AppNavigator::build(const std::string& name,
                                                                   const std::any& arguments) const {
  if (auto found = routes_.named.find(name); found != routes_.named.end()) return {found->second(arguments), true};
  if (routes_.generate) {
    if (std::optional<RoutePageBuilder> generated = routes_.generate(name)) return {(*generated)(arguments), false};
  }
  throw UnknownRouteError(name);
}

AppNavigator::Entry& AppNavigator::addEntry(const std::string& name, bool named, std::unique_ptr<Gtk::Widget> page) {
  auto entry = std::make_unique<Entry>();
  entry->route = std::make_shared<PageRoute>(named ? std::optional<std::string>(name) : std::nullopt, this);
  entry->page = std::move(page);
  Gtk::Stack::add(*entry->page, "page" + std::to_string(next_page_++));
  entry->page->show();
  entries_.push_back(std::move(entry));
  return *entries_.back();
}

void AppNavigator::showTop() {
  set_visible_child(*entries_.back()->page);
  markStack();
}

void AppNavigator::markStack() {
  for (auto& entry : entries_) entry->route->current_ = false;
  entries_.back()->route->current_ = true;
}

void AppNavigator::onTransitionChanged() {
  if (entries_.empty()) return;
  const bool running = get_transition_running();
  auto& route = entries_.back()->route;
  if (route->animating_ == running) return;
  route->animating_ = running;
  if (observer_) observer_->didChangeTransition(route);
}

}  // namespace qv
