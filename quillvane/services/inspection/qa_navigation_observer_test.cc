#include "quillvane/services/inspection/qa_navigation_observer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quillvane/services/navigation/navigator.h"

namespace qv {
namespace {

// A route whose place on its navigator's stack the test sets by hand.
class TestRoute : public Route {
 public:
  TestRoute(std::optional<std::string> name, RouteKind kind, const Navigator* navigator)
      : name_(std::move(name)), kind_(kind), navigator_(navigator) {}

  const std::optional<std::string>& name() const override { return name_; }
  RouteKind kind() const override { return kind_; }
  const Navigator* navigator() const override { return navigator_; }
  bool isActive() const override { return active; }
  bool isCurrent() const override { return current; }
  bool isAnimating() const override { return animating; }

  bool active = true;
  bool current = true;
  bool animating = false;

 private:
  std::optional<std::string> name_;
  RouteKind kind_;
  const Navigator* navigator_;
};

class NavigatorStub : public Navigator {
 public:
  Task<std::any> pushNamed(const std::string&, std::any) override { co_return std::any(); }
  bool pop(std::any) override { return false; }
  void replaceNamed(const std::string&, std::any) override {}
  RoutePtr currentRoute() const override { return nullptr; }
};

class QaNavigationObserverTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestRoute> route(std::optional<std::string> name, RouteKind kind = RouteKind::page,
                                   const Navigator* on = nullptr) {
    return std::make_shared<TestRoute>(std::move(name), kind, on ? on : &navigator);
  }
  // Pushes `next` over `below` as a navigator would: only the new top is current.
  void push(const std::shared_ptr<TestRoute>& next, const std::shared_ptr<TestRoute>& below) {
    if (below) below->current = false;
    observer.didPush(next, below);
  }

  NavigatorStub navigator;
  QaNavigationObserver observer;
};

TEST_F(QaNavigationObserverTest, BeforeAnyEventNothingIsAvailable) {
  const auto snapshot = observer.snapshot();
  EXPECT_EQ(snapshot.dump(),
            R"({"schema":1,"available":false,"version":0,"routeName":null,"pageRouteName":null,)"
            R"("routeKind":null,"transitioning":false,"destinations":{"tracker":"/","settings":"/settings",)"
            R"("profile":"/user","login":"/login","privacy_sync":"/synchronization",)"
            R"("data_access":"/encryption-settings"}})");
}

TEST_F(QaNavigationObserverTest, PageRouteShowsAndItsPushAnimates) {
  auto home = route("/");
  home->animating = true;
  push(home, nullptr);
  auto snapshot = observer.snapshot();
  EXPECT_TRUE(snapshot["available"]);
  EXPECT_EQ(snapshot["routeName"], "/");
  EXPECT_EQ(snapshot["pageRouteName"], "/");
  EXPECT_EQ(snapshot["routeKind"], "page");
  EXPECT_TRUE(snapshot["transitioning"]);
  EXPECT_EQ(snapshot["version"], 1);

  home->animating = false;
  EXPECT_FALSE(observer.snapshot()["transitioning"]);
}

TEST_F(QaNavigationObserverTest, DialogOverPageIsPopupWithThePageUnderIt) {
  auto home = route("/");
  push(home, nullptr);
  for (std::optional<std::string> name : {std::optional<std::string>("delete-confirm"), std::optional<std::string>()}) {
    auto dialog = route(name, RouteKind::popup);
    push(dialog, home);
    auto snapshot = observer.snapshot();
    EXPECT_EQ(snapshot["routeKind"], "popup");
    EXPECT_EQ(snapshot["routeName"], name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json());
    EXPECT_EQ(snapshot["pageRouteName"], "/");
    dialog->active = false;
    dialog->current = false;
    home->current = true;
    observer.didPop(dialog, home);
    EXPECT_EQ(observer.snapshot()["routeName"], "/");
  }
}

TEST_F(QaNavigationObserverTest, PoppedRouteStillAnimatingKeepsTransitioning) {
  auto home = route("/");
  auto settings = route("/settings");
  push(home, nullptr);
  push(settings, home);
  settings->active = false;
  settings->current = false;
  settings->animating = true;
  home->current = true;
  observer.didPop(settings, home);
  auto snapshot = observer.snapshot();
  EXPECT_EQ(snapshot["routeName"], "/");
  EXPECT_TRUE(snapshot["transitioning"]);
  settings->animating = false;
  EXPECT_FALSE(observer.snapshot()["transitioning"]);
}

TEST_F(QaNavigationObserverTest, ReplaceKeepsThePositionOfTheOldRoute) {
  auto home = route("/");
  auto login = route("/login");
  push(home, nullptr);
  home->current = true;
  // Replacing the bottom route under a current top keeps the top.
  auto top = route("/settings");
  push(top, home);
  home->active = false;
  observer.didReplace(login, home);
  EXPECT_EQ(observer.snapshot()["routeName"], "/settings");
  top->active = false;
  top->current = false;
  login->current = true;
  observer.didPop(top, login);
  EXPECT_EQ(observer.snapshot()["routeName"], "/login");
}

TEST_F(QaNavigationObserverTest, RemovedTopRouteLeavesTheOneBelow) {
  auto home = route("/");
  auto about = route("/about");
  push(home, nullptr);
  push(about, home);
  about->active = false;
  home->current = true;
  observer.didRemove(about, home);
  EXPECT_EQ(observer.snapshot()["routeName"], "/");
  EXPECT_EQ(observer.version(), 3u);
}

TEST_F(QaNavigationObserverTest, RouteOfAnotherNavigatorStartsOver) {
  NavigatorStub next;
  push(route("/"), nullptr);
  auto below = route("/user", RouteKind::page, &next);
  auto top = route("/login", RouteKind::page, &next);
  push(top, below);
  auto snapshot = observer.snapshot();
  EXPECT_EQ(snapshot["routeName"], "/login");
  EXPECT_EQ(snapshot["pageRouteName"], "/login");

  // A top route that is no longer current is not available.
  top->current = false;
  snapshot = observer.snapshot();
  EXPECT_FALSE(snapshot["available"]);
  EXPECT_TRUE(snapshot["routeName"].is_null());
  EXPECT_FALSE(snapshot["transitioning"]);
}

TEST_F(QaNavigationObserverTest, UnmountedNavigatorIsNotAvailable) {
  auto home = std::make_shared<TestRoute>("/", RouteKind::page, &navigator);
  observer.didPush(home, nullptr);
  auto orphan = std::make_shared<TestRoute>("/user", RouteKind::page, nullptr);
  observer.didPush(orphan, home);
  EXPECT_FALSE(observer.snapshot()["available"]);
}

}  // namespace
}  // namespace qv
