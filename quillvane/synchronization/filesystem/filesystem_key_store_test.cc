#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(FormatRecoveryCode, WritesBase32InGroupsOfFour) {
  // The RFC 4648 vectors, without padding, grouped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW-6"},
      {"foob", "MZXW-6YQ"}, {"fooba", "MZXW-6YTB"}, {"foobar", "MZXW-6YTB-OI"}, {"abc", "MFRG-G"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(FilesystemKeyStore::formatRecoveryCode(bytesOf(text)), code) << text;
}

TEST(FormatRecoveryCode, AThirtyTwoByteAccessCodeReadsAsThirteenGroups) {
  std::vector<std::uint8_t> code(32);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(0xF1 - 7 * i);
  const std::string text = FilesystemKeyStore::formatRecoveryCode(code);
  ASSERT_EQ(text.size(), 64u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(text[i], '-') << i;
    } else {
      EXPECT_NE(std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567").find(text[i]), std::string::npos) << i;
    }
  }
  // The last character carries the one bit left over, with zeros below it.
  EXPECT_EQ(FilesystemKeyStore::formatRecoveryCode(std::vector<std::uint8_t>(32, 0xFF)).back(), 'Q');
}

}  // namespace
}  // namespace qv
