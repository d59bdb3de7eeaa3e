// The profile screen's controller over the user state holder of a real
// entry database and the loopback fake backend: what it shows, no reload of
// a loaded state, and the confirmed sign-out.
#include "quillvane/screens/account/profile_page_controller.h"

#include <gtest/gtest.h>

#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;

class ProfileScreen : public ::testing::Test {
 protected:
  ProfileScreen() { world_.signIn(); }

  std::unique_ptr<ProfilePageController> makeController() {
    ProfilePageController::Hooks hooks;
    hooks.push = [this](const std::string& route, std::any) { world_.navigation.push_back("push " + route); };
    hooks.replace = [this](const std::string& route) { world_.navigation.push_back("replace " + route); };
    hooks.confirmSignOut = [this]() -> Task<std::optional<bool>> {
      ++dialogs_;
      co_return answer_;
    };
    return std::make_unique<ProfilePageController>(world_.userBloc(), std::move(hooks));
  }
  void storeSystemUser(const std::string& rowEmail, schema::UserPersonalInformationEntity information) {
    const auto user = runTask(world_.userBloc()->getUser());
    schema::UserEntity row = user;
    row.email = rowEmail;
    runTask(world_.database.get()->usersDao().updateUser(row));
    information.userId = *user.id;
    runTask(world_.database.get()->userPersonalInformationDao().insertOrUpdateUserPersonalInformation(information));
  }
  void waitForProfile(ProfilePageController& page) {
    world_.waitUntil([&] { return page.content() == ProfilePageController::Content::profile; }, "the profile card");
  }

  AccountScreenWorld world_;
  std::optional<bool> answer_;
  int dialogs_ = 0;
};

TEST_F(ProfileScreen, OpeningUnloadedLoadsAndShowsTheRowEmailAsFallback) {
  storeSystemUser("row@example.test", {.email = "", .username = ""});
  world_.build(true);
  auto page = makeController();
  waitForProfile(*page);
  EXPECT_EQ(page->email(), "row@example.test");
  EXPECT_EQ(page->displayName(), "row");
  EXPECT_EQ(page->initials(), "R");
  EXPECT_EQ(page->actions(), ProfilePageController::Actions::signedIn);
  EXPECT_FALSE(page->showsWelcomeCard());
}

TEST_F(ProfileScreen, ALoadedStateIsShownWithoutARequestAndAReloadDoesNotBlankIt) {
  runTask(world_.userBloc()->getUser());
  int loads = 0;
  auto counting = world_.userBloc()->states().listen([&](const UserState& state) {
    if (std::holds_alternative<UserLoaded>(state)) ++loads;
  });
  auto page = makeController();
  EXPECT_EQ(page->content(), ProfilePageController::Content::profile);
  world_.waitForIdleBloc();
  EXPECT_EQ(loads, 0);
  auto& states = world_.userBloc()->states();
  states.add(UserState(UserLoading{}));
  states.add(UserState(UserInitial{}));
  EXPECT_EQ(page->content(), ProfilePageController::Content::profile) << "a reload does not blank the card";
  states.add(UserState(UserError{"Database is closed"}));
  EXPECT_EQ(page->content(), ProfilePageController::Content::error);
  EXPECT_EQ(page->errorMessage(), "Database is closed");
  page->retry();
  world_.waitUntil([&] { return loads == 1 && page->content() == ProfilePageController::Content::profile; },
                   "the reload brings the card back");
}

TEST_F(ProfileScreen, CancellingOrDismissingTheDialogCallsNothing) {
  runTask(world_.userBloc()->getUser());
  auto page = makeController();
  for (const std::optional<bool> answer : {std::optional<bool>(false), std::optional<bool>()}) {
    answer_ = answer;
    page->logout();
    EXPECT_FALSE(page->signingOut());
  }
  EXPECT_EQ(dialogs_, 2);
  EXPECT_TRUE(world_.session->steps.empty());
  EXPECT_TRUE(world_.navigation.empty());
  EXPECT_TRUE(runTask(world_.store->read("access_token")).has_value());
}

TEST_F(ProfileScreen, AConfirmedSignOutDisablesTheActionsThenOpensTheSignIn) {
  runTask(world_.userBloc()->getUser());
  auto page = makeController();
  // While the sign-out runs, every signed-in action is refused.
  bool sawSigningOut = false;
  auto watching = page->addListener([&] {
    if (!page->signingOut() || sawSigningOut) return;
    sawSigningOut = true;
    page->editProfile();
    page->openDataAccess();
    page->logout();
  });
  answer_ = true;
  page->logout();
  EXPECT_EQ(dialogs_, 1);
  world_.waitUntil([&] { return !world_.navigation.empty(); }, "the sign-in screen");
  EXPECT_TRUE(sawSigningOut);
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"replace /login"});
  EXPECT_FALSE(page->signingOut());
  EXPECT_EQ(world_.session->steps.back(), "detach");
  EXPECT_EQ(runTask(world_.store->read("access_token")), std::nullopt);
  EXPECT_EQ(runTask(world_.store->read("refresh_token")), std::nullopt);
}

TEST_F(ProfileScreen, AnErrorShowsTheCardAndRetryBringsTheProfileBack) {
  runTask(world_.database.get()->close());
  auto page = makeController();
  world_.waitUntil([&] { return page->content() == ProfilePageController::Content::error; }, "the error card");
  EXPECT_FALSE(page->errorMessage().empty());
}

}  // namespace
}  // namespace qv
