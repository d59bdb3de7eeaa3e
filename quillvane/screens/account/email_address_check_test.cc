// The e-mail address check shared by the sign-in and reset forms.
#include "quillvane/screens/account/email_address_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct AddressCase {
  std::string address;
  bool valid;
  const char* why;
};

TEST(LoginScreen, TheAddressCheckFollowsItsRules) {
  const std::string local64(64, 'a');
  // 64 + "@" + 185 + "." + 3 = 254 characters in all; labels of at most 63.
  const std::string domain185 = std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(57, 'd');
  const std::string address254 = local64 + "@" + domain185 + ".com";
  const std::string address255 = local64 + "@" + domain185 + "x.com";
  ASSERT_EQ(address254.size(), 254u);
  ASSERT_EQ(address255.size(), 255u);
  const AddressCase cases[] = {
      {"ann@example.test", true, "two labels"},
      {"ann@localhost", false, "a one-label domain"},
      {"ann@example.c", false, "a one-character last label"},
      {"ann@example.c0m1", false, "a last label ending with a digit"},
      {"ann@mail.example.test", true, "three labels"},
      {"ann@[127.0.0.1]", true, "a bracketed IPv4 literal"},
      {"ann@[256.0.0.1]", false, "an IPv4 number above 255"},
      {"ann@[IPv6:2001:db8::1]", true, "an IPv6 literal, prefix in any case"},
      {"\"ann smith\"@example.test", true, "a quoted local part"},
      {"\"ann\"smith@example.test", false, "text after the quoted part"},
      {"ann.smith+tag@example.test", true, "dot atoms with atext"},
      {"ann..smith@example.test", false, "an empty atom"},
      {".ann@example.test", false, "a leading dot"},
      {"ann@-example.test", false, "a label starting with a hyphen"},
      {"ann@example-.test", false, "a label ending with a hyphen"},
      {"jos\xC3\xA9@b\xC3\xBC" "cher.test", true, "non-ASCII local part and label"},
      {"ann@exa_mple.test", false, "an underscore in a label"},
      {"ann example.test", false, "no at sign"},
      {"ann@", false, "no domain"},
      {local64 + "@example.test", true, "64 characters before the at sign"},
      {local64 + "a@example.test", false, "65 characters before the at sign"},
      {address254, true, "254 characters in all"},
      {address255, false, "255 characters in all"},
      {"ann@" + std::string(64, 'e') + ".test", false, "a 64-character label"},
      {"ann\xFF@example.test", false, "invalid UTF-8"},
  };
  for (const AddressCase& row : cases) {
    EXPECT_EQ(isValidEmailAddress(row.address), row.valid) << row.why << ": " << row.address;
  }
}

}  // namespace
}  // namespace qv
