#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/profile/testing/file_size_limit.h"
#include "quillvane/services/profile/testing/preference_world.h"

namespace qv {
namespace {

TEST(SharedPreferencesProfilePreferenceStoreTest, WritesEveryTypeAndRemovesKeys) {
  test::PreferenceWorld world;
  SharedPreferencesProfilePreferenceStore store(world.preferences);
  const PreferenceMap values = {{"b", true},
                                {"d", 0.5},
                                {"i", std::int64_t{-3}},
                                {"l", std::vector<std::string>{"x"}},
                                {"s", std::string("text")}};
  world.run(store.writeAll(values));
  EXPECT_EQ(store.readAll(), values);

  world.run(store.removeAll({"b", "i", "missing"}));
  const PreferenceMap rest = {{"d", 0.5}, {"l", std::vector<std::string>{"x"}}, {"s", std::string("text")}};
  EXPECT_EQ(store.readAll(), rest);
}

TEST(SharedPreferencesProfilePreferenceStoreTest, AFailedPlatformWriteOrRemovalIsAStateError) {
  struct Case {
    std::string name;
    std::function<Task<void>(SharedPreferencesProfilePreferenceStore&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"write",
       [](auto& store) {
         return store.writeAll({{"added", std::string("value")}});
       },
       kHydrationWriteFailed},
      {"removal", [](auto& store) { return store.removeAll({"present"}); }, kPreferenceRemovalFailed},
  };
  for (const Case& c : cases) {
    test::PreferenceWorld world;
    SharedPreferencesProfilePreferenceStore store(world.preferences);
    world.run(store.writeAll({{"present", std::string("kept")}}));
    try {
      test::FileSizeLimit no_space(0);
      world.run(c.act(store));
      ADD_FAILURE() << c.name << " succeeded";
    } catch (const ProfilePreferenceStateError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_THROW(std::rethrow_if_nested(error), PreferenceStoreError) << c.name;
    }
    EXPECT_EQ(store.readAll(), (PreferenceMap{{"present", std::string("kept")}})) << c.name;
  }
}

}  // namespace
}  // namespace qv
