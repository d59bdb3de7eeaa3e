// Access Codes read back as typed and Access Password strength, as the
// set-up wizard, the unlock dialog and the access-method list rely on them.
#include "quillvane/screens/encryption_settings/recovery_secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane_crypto/base32.h"

namespace qv::encryption_settings {
namespace {

crypto::SecretKey secretOf(std::uint8_t seed) {
  crypto::Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return crypto::SecretKey(bytes);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(AccessSecrets, DisplayFormIsThirteenGroupsOfFour) {
  const std::string code = formatAccessCode(secretOf(1));
  ASSERT_EQ(code.size(), 52u + 12u);
  for (std::size_t i = 4; i < code.size(); i += 5) EXPECT_EQ(code[i], '-') << code;
}

TEST(AccessSecrets, TypedFormsOfOneCodeDecodeToTheSameSecret) {
  const crypto::SecretKey secret = secretOf(2);
  const std::string code = formatAccessCode(secret);
  std::string bare = code;
  std::erase(bare, '-');
  std::string spaced;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    spaced += bare[i];
    if (i % 7 == 3) spaced += " ";
    if (i % 11 == 5) spaced += "\t";
    if (i % 13 == 8) spaced += "\n";
  }
  std::string mixed = bare;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
  const std::vector<std::string> typed = {code, bare, lower(code), "  " + lower(code) + " \n", spaced, mixed,
                                          "\r\n" + code + "\t"};
  for (const std::string& text : typed) {
    const std::optional<crypto::SecretKey> decoded = decodeAccessCode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_TRUE(*decoded == secret) << text;
    EXPECT_TRUE(looksLikeAccessCode(text)) << text;
  }
}

TEST(AccessSecrets, ForeignCharactersAndWrongLengthsGiveNothing) {
  std::string bare = formatAccessCode(secretOf(3));
  std::erase(bare, '-');
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  for (char foreign : std::string("0189")) {
    std::string changed = bare;
    changed[10] = foreign;
    cases.push_back({std::string("a '") + foreign + "' inside", changed});
  }
  cases.push_back({"padding appended", bare + "="});
  cases.push_back({"51 characters", bare.substr(0, 51)});
  cases.push_back({"53 characters", bare + "A"});
  cases.push_back({"empty", ""});
  cases.push_back({"only dashes and blanks", "-- - \t"});
  cases.push_back({"a letter outside A-Z", bare.substr(0, 51) + "\xc3\xa9"});
  for (const Case& c : cases) EXPECT_FALSE(decodeAccessCode(c.text).has_value()) << c.name;
  EXPECT_FALSE(looksLikeAccessCode(bare + "="));
  EXPECT_FALSE(looksLikeAccessCode(bare.substr(0, 20) + "1"));
  EXPECT_TRUE(looksLikeAccessCode(bare.substr(0, 51))) << "shaped like a code, only too short";
}

TEST(AccessSecrets, LeftoverBitsAreNotChecked) {
  std::string bare = formatAccessCode(secretOf(4));
  std::erase(bare, '-');
  // The last character carries one bit of the secret and four zero bits.
  std::string dirty = bare;
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  dirty.back() = kAlphabet[kAlphabet.find(bare.back()) ^ 1];
  const std::optional<crypto::SecretKey> decoded = decodeAccessCode(dirty);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == secretOf(4));
  const std::optional<crypto::Base32Decoded> bits = crypto::decodeBase32Unpadded(dirty);
  ASSERT_TRUE(bits.has_value());
  EXPECT_EQ(bits->leftoverBitCount, 4);
  EXPECT_NE(bits->leftoverBits, 0u);
}

TEST(AccessSecrets, Base32CoreReadsTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"MY", "f"}, {"MZXQ", "fo"}, {"MZXW6", "foo"}, {"MZXW6YQ", "foob"}, {"MZXW6YTB", "fooba"},
      {"MZXW6YTBOI", "foobar"}};
  for (const auto& [encoded, plain] : vectors) {
    const std::optional<crypto::Base32Decoded> decoded = crypto::decodeBase32Unpadded(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), plain) << encoded;
    EXPECT_EQ(decoded->leftoverBits, 0u) << encoded;
  }
  EXPECT_FALSE(crypto::decodeBase32Unpadded("mzxw6").has_value()) << "the core reads upper case only";
}

TEST(AccessSecrets, EveryGeneratedSecretSurvivesItsDisplayForm) {
  for (int round = 0; round < 200; ++round) {
    const crypto::SecretKey secret = generateRecoverySecret();
    ASSERT_EQ(secret.size(), 32u);
    const std::optional<crypto::SecretKey> decoded = decodeAccessCode(formatAccessCode(secret));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == secret);
  }
  EXPECT_FALSE(generateRecoverySecret() == generateRecoverySecret());
}

TEST(AccessSecrets, NormalizingUpperCasesAndDropsDashesAndBlanks) {
  EXPECT_EQ(normalizeAccessCode(" ab-cd\tef\ngh "), "ABCDEFGH");
  EXPECT_EQ(normalizeAccessCode("a\xe2\x80\x83-b"), "AB") << "an em space is whitespace too";
}

struct StrengthCase {
  std::string name;
  std::string password;
  std::string label;
  double score;
  bool meetsMinimum;
  std::string message;
};

TEST(PasswordStrength, ScoresLabelsAndMessages) {
  const std::vector<StrengthCase> cases = {
      {"empty", "", "No password", 0.0, false, "Enter a password to see strength"},
      {"14 lower-case letters", "qwzrtplkjhgfxv", "Fair", 0.63, true, "Meets minimum requirements"},
      {"13 units with four classes", "Qw9!zrtplkjhg", "Too Short", 0.66, false,
       "Too short: at least 14 characters required"},
      {"30 units with a triple", "qwzrtplkjhgfxvnmyuiopwqqqzxrsw", "Strong", 0.85, true, "Avoid repeating characters"},
      {"16 lower-case letters", "qwzrtplkjhgfxvnm", "Good", 0.73, true,
       "Good strength. Consider adding a few more characters"},
      {"20 lower-case letters", "qwzrtplkjhgfxvnmyuio", "Strong", 0.93, true,
       "Excellent! Strong, high-entropy password"},
      {"20 units with a sequence", "qwzrtplkjhgfxvnmyabc", "Good", 0.83, true, "Avoid sequential patterns"},
      {"a sequence ignoring case", "qwzrtplkjhgfxvnmyABC", "Strong", 0.86, true,
       "Avoid sequential patterns"},
      {"two common words lose once", "zqxwvmonkeyjrtplkdragon", "Good", 0.76, true, "Avoid common words"},
      {"one common word twice", "zqxwmastervjrtmasterpl", "Good", 0.75, true, "Avoid common words"},
      {"four words", "tree lamp wolf moon", "Strong", 0.91, true, "Good! Multi-word passphrase detected"},
      {"five words", "tree lamp wolf moon river", "Strong", 1.0, true, "Good! Multi-word passphrase detected"},
      {"six words", "tip-gum-fox-jaw-elk-yak", "Strong", 1.0, true,
       "Good! Multi-word passphrase detected. Excellent! Strong passphrase with 6 words"},
      {"short words do not count", "ox ax up go it me we us", "Strong", 0.99, true,
       "Excellent! Strong, high-entropy password"},
      {"short and weak", "abc", "Too Short", 0.12 + 0.03 - 0.1, false,
       "Too short: at least 14 characters required. Avoid sequential patterns"},
      {"long but common", "passwordpassword", "Fair", 0.53, true, "Avoid common words"},
      {"long but weak", "password1234aaaa", "Weak", 0.7 + 0.06 - 0.15 - 0.1 - 0.2, false,
       "Avoid repeating characters. Avoid sequential patterns. Avoid common words"},
  };
  for (const StrengthCase& c : cases) {
    const PasswordStrength strength = evaluatePasswordStrength(c.password);
    EXPECT_EQ(strength.label, c.label) << c.name;
    EXPECT_NEAR(strength.score, c.score, 1e-9) << c.name;
    EXPECT_EQ(strength.meetsMinimum, c.meetsMinimum) << c.name;
    EXPECT_EQ(strength.message, c.message) << c.name;
  }
}

TEST(PasswordStrength, LengthIsCountedInUtf16CodeUnits) {
  // Seven emoji are fourteen code units: long enough, although seven characters.
  std::string emoji;
  for (int i = 0; i < 7; ++i) emoji += "\xf0\x9f\x90\xb1";
  EXPECT_NE(evaluatePasswordStrength(emoji).label, "Too Short");
  // Thirteen two-byte letters are thirteen units: too short, however many bytes.
  std::string accents;
  for (int i = 0; i < 13; ++i) accents += (i % 2 == 0) ? "\xc3\xa9" : "\xc3\xb6";
  EXPECT_EQ(evaluatePasswordStrength(accents).label, "Too Short");
}

TEST(PasswordStrength, ColoursFollowTheLabel) {
  EXPECT_EQ(evaluatePasswordStrength("").color, PasswordStrengthColor::grey);
  EXPECT_EQ(evaluatePasswordStrength("abc").color, PasswordStrengthColor::red);
  EXPECT_EQ(evaluatePasswordStrength("qwzrtplkjhgfxv").color, PasswordStrengthColor::darkYellow);
  EXPECT_EQ(evaluatePasswordStrength("qwzrtplkjhgfxvnm").color, PasswordStrengthColor::lightGreen);
  EXPECT_EQ(evaluatePasswordStrength("qwzrtplkjhgfxvnmyuio").color, PasswordStrengthColor::green);
  EXPECT_EQ(evaluatePasswordStrength("password1234aaaa").color, PasswordStrengthColor::orange);
}

TEST(PasswordStrength, WarningDependsOnLength) {
  EXPECT_EQ(passwordStrengthWarning("short"),
            "At least 14 characters required. Use several unrelated words, or generate a unique password in your "
            "password manager.");
  EXPECT_EQ(passwordStrengthWarning("passwordpassword1"),
            "Choose a stronger access password. Use several unrelated words, or generate a unique password in your "
            "password manager.");
}

}  // namespace
}  // namespace qv::encryption_settings
