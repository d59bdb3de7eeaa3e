#include "base/env/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv {
namespace {

TEST(SystemEnvironment, TellsUnsetFromEmpty) {
  setenv("QV_ENVIRONMENT_TEST_EMPTY", "", 1);
  setenv("QV_ENVIRONMENT_TEST_SET", "x11", 1);
  unsetenv("QV_ENVIRONMENT_TEST_UNSET");
  SystemEnvironment environment;
  EXPECT_EQ(environment.get("QV_ENVIRONMENT_TEST_EMPTY"), "");
  EXPECT_EQ(environment.get("QV_ENVIRONMENT_TEST_SET"), "x11");
  EXPECT_EQ(environment.get("QV_ENVIRONMENT_TEST_UNSET"), std::nullopt);
}

TEST(SystemEnvironment, SeesChangesMadeAfterConstruction) {
  SystemEnvironment environment;
  setenv("QV_ENVIRONMENT_TEST_LATE", "wayland", 1);
  EXPECT_EQ(environment.get("QV_ENVIRONMENT_TEST_LATE"), "wayland");
  unsetenv("QV_ENVIRONMENT_TEST_LATE");
  EXPECT_EQ(environment.get("QV_ENVIRONMENT_TEST_LATE"), std::nullopt);
}

TEST(FakeEnvironment, AnswersOnlyFromItsMap) {
  setenv("QV_ENVIRONMENT_TEST_SET", "from-process", 1);
  FakeEnvironment environment({{"XDG_SESSION_TYPE", "x11"}, {"EMPTY", ""}});
  const Environment& reader = environment;
  EXPECT_EQ(reader.get("XDG_SESSION_TYPE"), "x11");
  EXPECT_EQ(reader.get("EMPTY"), "");
  EXPECT_EQ(reader.get("QV_ENVIRONMENT_TEST_SET"), std::nullopt);
  environment.set("XDG_SESSION_TYPE", "wayland");
  environment.unset("EMPTY");
  EXPECT_EQ(reader.get("XDG_SESSION_TYPE"), "wayland");
  EXPECT_EQ(reader.get("EMPTY"), std::nullopt);
}

}  // namespace
}  // namespace qv
