#include "quillvane_crypto/secret_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv::crypto {
namespace {

// A password handed over as a string leaves nothing readable behind in the
// string, whether it sat in the string's inline buffer or on the heap.
TEST(SecretText, AStringMovedInIsOverwrittenAndEmptied) {
  for (std::string password : {std::string("hunter2"), std::string(200, 'p')}) {
    SCOPED_TRACE(password.size());
    const std::string expected = password;
    const char* left = password.data();
    SecretText secret(std::move(password));
    EXPECT_EQ(secret.view(), expected);
    EXPECT_TRUE(password.empty());
    for (std::size_t i = 0; i < expected.size() && left == password.data(); ++i) {
      ASSERT_EQ(left[i], '\0') << "byte " << i;
    }
  }
}

TEST(SecretText, CallersHoldingStringsGoOnPassingThem) {
  auto take = [](std::optional<SecretText> password) { return password ? std::string(password->view()) : "-"; };
  const std::string kept = "kept";
  EXPECT_EQ(take(kept), "kept");
  EXPECT_EQ(kept, "kept") << "a copy leaves the caller's string alone";
  EXPECT_EQ(take(std::optional<std::string>("wrapped")), "wrapped");
  EXPECT_EQ(take(std::nullopt), "-");
  EXPECT_EQ(SecretText("same"), SecretText(std::string("same")));
  EXPECT_FALSE(SecretText("same") == SecretText("other"));
  EXPECT_TRUE(SecretText().empty());
}

}  // namespace
}  // namespace qv::crypto
