#include "testing/fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::test {
namespace {

// The program logs the folders it runs in: a folder whose random name spells
// a secret would fail every test that reads its log, though nothing leaked.
TEST(TempDir, ANameThatSpellsATestSecretIsNotKept) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {
      {"/tmp/qv-test-aeyJ3k", true},    // a JWT's first letters
      {"/tmp/qv-test-eyJabc", true},
      {"/tmp/qv-test-eyj3kA", false},   // case counts
      {"/tmp/qv-test-Ab3xYz", false},
      {"/tmp/qv-test-SECRET-1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(holdsTestSecret(c.name), c.secret) << c.name;

  const TempDir dir;
  EXPECT_FALSE(holdsTestSecret(dir.path().string())) << dir.path();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace
}  // namespace qv::test
