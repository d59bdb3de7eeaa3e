#include "tracking_linux_host_integration/loopback_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"
#include "tracking_linux_host_integration/loopback_protocol.h"

namespace qv::tracking {
namespace {

constexpr std::string_view kSecretHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kPermissionMessage = "loopback token must be owner-readable with no group/other permissions";
constexpr std::string_view kRegularMessage = "loopback token must be a regular file";
constexpr std::string_view kHexMessage = "loopback token must be 32 bytes of hex";

crypto::SecretKey fixedSecret() {
  crypto::Bytes bytes;
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return crypto::SecretKey(bytes);
}

TEST(DefaultLoopbackTokenFileTest, TheFirstRuleThatAppliesWins) {
  struct Case {
    std::map<std::string, std::string, std::less<>> variables;
    std::string expected;
  };
  const Case cases[] = {
      {{{"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", "/run/token"}, {"SNAP_USER_COMMON", "/snap/common"}}, "/run/token"},
      {{{"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", ""}, {"SNAP_USER_COMMON", "/snap/common"}, {"HOME", "/home/u"}},
       "/snap/common/quillvane-host-integration/auth-token"},
      {{{"FLATPAK_ID", "app.Quillvane"}, {"XDG_DATA_HOME", "/var/data"}, {"HOME", "/home/u"}},
       "/var/data/quillvane-host-integration/auth-token"},
      {{{"FLATPAK_ID", ""}, {"XDG_DATA_HOME", "/var/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/lib/quillvane-host-integration/credential/auth-token"},
      {{{"FLATPAK_ID", "app.Quillvane"}, {"HOME", "/home/u"}},
       "/home/u/.local/lib/quillvane-host-integration/credential/auth-token"},
      {{}, "/.local/lib/quillvane-host-integration/credential/auth-token"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultLoopbackTokenFile(FakeEnvironment(c.variables)).string(), c.expected);
  }
}

class LoopbackTokenFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(std::string_view text, mode_t mode) {
    const std::filesystem::path file = temp.file("auth-token");
    std::filesystem::remove(file);
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }

  // The text of the FormatError the read throws, or "" when it passes.
  static std::string failureOf(const std::filesystem::path& file) {
    try {
      readLoopbackTokenSecret(file);
      return "";
    } catch (const FormatError& error) {
      return error.what();
    }
  }

  test::TempDir temp;
};

TEST_F(LoopbackTokenFileTest, ModesTextsAndTypesGiveTheirMessages) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string_view failure;  // empty: accepted
  };
  const std::string digits(kSecretHex);
  const Case cases[] = {
      {digits, 0600, ""},
      {digits, 0400, ""},
      {digits + "\n", 0600, ""},
      {"  " + digits + "\r\n", 0600, ""},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", 0600, ""},
      {digits, 0640, kPermissionMessage},
      {digits, 0604, kPermissionMessage},
      {digits.substr(1), 0600, kHexMessage},
      {digits + "0", 0600, kHexMessage},
      {digits.substr(2) + "zz", 0600, kHexMessage},
      {"", 0600, kHexMessage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(write(c.text, c.mode)), c.failure) << c.text << " mode " << std::oct << c.mode;
  }
}

TEST_F(LoopbackTokenFileTest, AcceptedTokenIsTheSecretOfItsDigits) {
  const crypto::SecretKey secret = readLoopbackTokenSecret(write(std::string(kSecretHex) + "\n", 0600));
  EXPECT_TRUE(secret == fixedSecret());
}

TEST_F(LoopbackTokenFileTest, LinkDirectoryAndMissingFileAreRefused) {
  const std::filesystem::path target = write(kSecretHex, 0600);
  const std::filesystem::path link = temp.file("linked-token");
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(failureOf(link), kRegularMessage);
  std::filesystem::create_directory(temp.file("folder"));
  ::chmod(temp.file("folder").c_str(), 0700);
  EXPECT_EQ(failureOf(temp.file("folder")), kRegularMessage);
  ASSERT_EQ(::mkfifo(temp.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(failureOf(temp.file("fifo")), kRegularMessage);
  const std::string missing = failureOf(temp.file("missing"));
  EXPECT_NE(missing.find("cannot open loopback token"), std::string::npos) << missing;
}

TEST_F(LoopbackTokenFileTest, AFileOfAnotherOwnerGetsThePermissionMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::filesystem::path file = write(kSecretHex, 0600);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(failureOf(file), kPermissionMessage);
}

TEST_F(LoopbackTokenFileTest, NoFailureTextHoldsTheDigits) {
  const std::string digits(kSecretHex);
  for (const auto& [text, mode] : {std::pair{digits.substr(1), 0600}, std::pair{digits, 0644}}) {
    const std::string failure = failureOf(write(text, static_cast<mode_t>(mode)));
    ASSERT_FALSE(failure.empty());
    EXPECT_EQ(failure.find(digits.substr(1, 16)), std::string::npos) << failure;
  }
}

// Frozen with: printf '%s\0%s\0%s' LABEL SERVER CLIENT |
//   openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1e1f
constexpr std::string_view kPaddedServerNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kUnpaddedServerNonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kClientNonce = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";

TEST(LoopbackProofTest, MatchesTheFrozenVectorsOfBothLabels) {
  struct Case {
    std::string_view label;
    std::string_view serverNonce;
    std::string_view proof;
  };
  const Case cases[] = {
      {kLoopbackClientProofLabel, kPaddedServerNonce, "77b4d1f7f8ffd8fe698392290acf13f849891412aa0c258ae03eb647f13fcaf9"},
      {kLoopbackClientProofLabel, kUnpaddedServerNonce,
       "32589389ae353754f3fa8d4caf8684931afed38ca162ec63db064b860cf53a7e"},
      {kLoopbackServerProofLabel, kPaddedServerNonce, "0896f68fc7fd64b05867103ac7c7fe70abca930fb6dd655095d6451401e52e0e"},
      {kLoopbackServerProofLabel, kUnpaddedServerNonce,
       "021028570ca7210b3fba5d5067038127684988eae87805f538c9e63d3beb119f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopbackProof(fixedSecret(), c.label, c.serverNonce, kClientNonce), c.proof) << c.label;
  }
}

TEST(LoopbackProofTest, WithoutASecretThereIsNoProof) {
  EXPECT_THROW(loopbackProof(crypto::SecretKey(), kLoopbackClientProofLabel, kPaddedServerNonce, kClientNonce),
               StateError);
}

TEST(LoopbackProofTest, ComparisonIsExactAndCaseSensitive) {
  const std::string proof = "0896f68fc7fd64b05867103ac7c7fe70abca930fb6dd655095d6451401e52e0e";
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(loopbackProofsEqual(proof, proof));
  EXPECT_FALSE(loopbackProofsEqual(proof, upper));
  EXPECT_FALSE(loopbackProofsEqual(proof, proof.substr(0, 63)));
  EXPECT_FALSE(loopbackProofsEqual(proof, proof.substr(0, 63) + "f"));
}

}  // namespace
}  // namespace qv::tracking
