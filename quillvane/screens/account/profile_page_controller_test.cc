// The profile screen's names: the display name and the initials by their
// rules, a name starting with an emoji giving a whole character.
#include "quillvane/screens/account/profile_page_controller.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct NameCase {
  const char* first;
  const char* last;
  const char* email;
  const char* username;
  const char* name;
  const char* initials;
};

TEST(ProfileScreen, DisplayNameAndInitialsFollowTheirRules) {
  const NameCase cases[] = {
      {"Ann", "Lee", "ann@example.test", "ann", "Ann Lee", "AL"},
      {"Ann ", "", "", "", "Ann", "A"},
      {"", "", "ann.lee@example.test", "al", "ann.lee", "A"},
      {"", "", "no-at-sign", "", "no-at-sign", "N"},
      {"", "", "", "zed", "zed", "Z"},
      {"", "", "", "", "Your Profile", "U"},
      {"\xC3\xA9mile", "\xC3\xBC" "ber", "", "", "\xC3\xA9mile \xC3\xBC" "ber", "\xC3\x89\xC3\x9C"},
      {"\xF0\x9F\x98\x80 Joy", "", "", "", "\xF0\x9F\x98\x80 Joy", "\xF0\x9F\x98\x80"},
  };
  for (const NameCase& row : cases) {
    EXPECT_EQ(profileDisplayName(row.first, row.last, row.email, row.username), row.name) << row.name;
    EXPECT_EQ(profileInitials(row.first, row.last, row.email, row.username), row.initials) << row.name;
  }
}

}  // namespace
}  // namespace qv
