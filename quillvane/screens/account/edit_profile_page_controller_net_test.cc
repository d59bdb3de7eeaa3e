// The edit-profile screen's controller over the user state holder of a real
// entry database and the loopback fake backend: the checks on save, the
// texts sent exactly, the screen closing before the answer, the local row
// rewritten or left absent, and the initials of the names it opened with.
#include "quillvane/screens/account/edit_profile_page_controller.h"

#include <gtest/gtest.h>

#include "quillvane/screens/account/testing/account_screen_world.h"

namespace qv {
namespace {

using test::AccountScreenWorld;
using test::FakeBackend;
using test::FakeHttpResponse;

class EditProfileScreen : public ::testing::Test {
 protected:
  EditProfileScreen() {
    world_.signIn({{"email", AccountScreenWorld::kEmail}});
    user_ = runTask(world_.userBloc()->getUser());
  }

  std::unique_ptr<EditProfilePageController> open(schema::UserPersonalInformationEntity subject) {
    return std::make_unique<EditProfilePageController>(world_.userBloc(), std::move(subject),
                                                       [this] { world_.navigation.push_back("close"); });
  }
  void storeRow(schema::UserPersonalInformationEntity information) {
    information.userId = *user_.id;
    runTask(world_.database.get()->userPersonalInformationDao().insertOrUpdateUserPersonalInformation(information));
  }
  std::optional<schema::UserPersonalInformationEntity> storedRow() {
    return runTask(world_.database.get()->userPersonalInformationDao().getUserPersonalInformation(*user_.id));
  }
  nlohmann::json sentBody() const {
    const auto sent = world_.backend.requestsTo("PUT", "/user/profile/");
    if (sent.empty()) return nullptr;
    return nlohmann::json::parse(sent.back().body);
  }
  // Saves and waits until the holder published the update's outcome.
  void saveAndWait(EditProfilePageController& page) {
    bool settled = false;
    bool replayed = false;
    Subscription states = world_.userBloc()->states().listen([&](const UserState& state) {
      if (!replayed) {
        replayed = true;
        return;
      }
      settled = std::holds_alternative<UserPersonalInfoWithStatus>(state) || std::holds_alternative<UserError>(state);
    });
    page.saveChanges();
    world_.waitUntil([&] { return settled; }, "the update's outcome");
  }

  AccountScreenWorld world_;
  schema::UserEntity user_;
};

TEST_F(EditProfileScreen, AnEmptiedFieldShowsOnlyItsMessageAndTheScreenStays) {
  struct Case {
    const char* field;
    const char* message;
  };
  for (const Case row : {Case{"first", "Please enter your first name"}, Case{"last", "Please enter your last name"},
                         Case{"user", "Please enter your username"}}) {
    auto page = open({.firstName = "Ann", .lastName = "Lee", .username = "ann"});
    TextController& emptied = std::string(row.field) == "first" ? *page->firstName()
                              : std::string(row.field) == "last" ? *page->lastName()
                                                                 : *page->username();
    emptied.setText("");
    EXPECT_EQ(page->firstNameError(), std::nullopt) << "nothing is checked while typing";
    page->saveChanges();
    const std::vector<std::optional<std::string>> shown = {page->firstNameError(), page->lastNameError(),
                                                           page->usernameError()};
    EXPECT_EQ(std::count(shown.begin(), shown.end(), std::nullopt), 2) << row.field;
    EXPECT_NE(std::find(shown.begin(), shown.end(), std::optional<std::string>(row.message)), shown.end());
  }
  EXPECT_TRUE(world_.navigation.empty());
  EXPECT_EQ(world_.backend.countOf("PUT", "/user/profile/"), 0u);
}

TEST_F(EditProfileScreen, TheTextsAreSentExactlyAndTheLocalRowRewritten) {
  storeRow({.email = AccountScreenWorld::kEmail, .firstName = "Ann", .lastName = "Lee", .username = "ann"});
  auto page = open(*storedRow());
  page->firstName()->setText("  Anna ");
  page->lastName()->setText("Lee-Smith ");
  page->username()->setText(" ");
  saveAndWait(*page);
  EXPECT_EQ(sentBody(), (nlohmann::json{{"first_name", "  Anna "}, {"last_name", "Lee-Smith "}, {"username", " "}}));
  const auto row = storedRow();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->firstName, "  Anna ");
  EXPECT_EQ(row->lastName, "Lee-Smith ");
  EXPECT_EQ(row->username, " ");
  EXPECT_EQ(row->email, AccountScreenWorld::kEmail) << "the other fields are kept";
  ASSERT_TRUE(std::holds_alternative<UserPersonalInfoWithStatus>(world_.userBloc()->state()))
      << world_.userBloc()->state().index();
}

TEST_F(EditProfileScreen, WithoutALocalRowTheBackendIsUpdatedNoRowMadeAndTheStateReloaded) {
  ASSERT_FALSE(storedRow());
  auto page = open({.firstName = "Ann", .lastName = "Lee", .username = "ann"});
  page->firstName()->setText("Anna");
  saveAndWait(*page);
  EXPECT_EQ(world_.backend.userOf(AccountScreenWorld::kEmail).value("first_name", ""), "Anna");
  EXPECT_FALSE(storedRow());
  EXPECT_TRUE(std::holds_alternative<UserPersonalInfoWithStatus>(world_.userBloc()->state()))
      << world_.userBloc()->state().index();
}

TEST_F(EditProfileScreen, ASaveClosesTheScreenBeforeTheBackendAnswers) {
  FakeHttpResponse slow = FakeHttpResponse::json(200, {{"id", "alice"}});
  slow.delay = std::chrono::milliseconds(300);
  world_.backend.script("PUT", "/user/profile/", slow);
  int published = -1;  // the replayed current state is not counted
  Subscription states = world_.userBloc()->states().listen([&](const UserState&) { ++published; });
  std::optional<int> publishedAtClose;
  auto page = std::make_unique<EditProfilePageController>(
      world_.userBloc(), schema::UserPersonalInformationEntity{.firstName = "Ann", .lastName = "Lee", .username = "a"},
      [&] { publishedAtClose = published; });
  page->saveChanges();
  ASSERT_EQ(publishedAtClose, 0) << "closed at once, before any outcome";
  page.reset();
  world_.waitUntil([&] { return published >= 2; }, "the reloaded states");
}

TEST_F(EditProfileScreen, ARefusalBecomesAUserErrorAndKeepsTheRow) {
  storeRow({.firstName = "Ann", .lastName = "Lee", .username = "ann"});
  world_.backend.script("PUT", "/user/profile/", FakeBackend::apiError(400, "USERNAME_TAKEN", "Username taken"));
  auto page = open(*storedRow());
  page->username()->setText("bob");
  saveAndWait(*page);
  ASSERT_TRUE(std::holds_alternative<UserError>(world_.userBloc()->state()));
  EXPECT_EQ(storedRow()->username, "ann");
}

TEST_F(EditProfileScreen, CancelClosesAndSendsNothing) {
  auto page = open({.firstName = "Ann", .lastName = "Lee", .username = "ann"});
  page->firstName()->setText("Changed");
  page->cancel();
  EXPECT_EQ(world_.navigation, std::vector<std::string>{"close"});
  EXPECT_EQ(world_.backend.countOf("PUT", "/user/profile/"), 0u);
}

TEST_F(EditProfileScreen, TheInitialsAreThoseOfTheNamesItOpenedWith) {
  struct Case {
    std::string first;
    std::string last;
    std::string initials;
  };
  for (const Case& row : std::vector<Case>{{"ann", "lee", "AL"},
                                           {"", "", ""},
                                           {"", "lee", "L"},
                                           {"\xC3\xA9mile", "\xC3\xB8rn", "\xC3\x89\xC3\x98"},
                                           // A character beyond the basic plane is taken whole.
                                           {"\xF0\x9F\x98\x80 Ann", "Lee", "\xF0\x9F\x98\x80L"}}) {
    auto page = open({.firstName = row.first, .lastName = row.last});
    page->firstName()->setText("Zed");
    EXPECT_EQ(page->initials(), row.initials) << row.first << " " << row.last;
    EXPECT_TRUE(g_utf8_validate(page->initials().c_str(), -1, nullptr));
  }
}

}  // namespace
}  // namespace qv
