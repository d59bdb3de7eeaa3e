#include "quillvane/synchronization/filesystem/folder_rsa.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/fs/atomic_file.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"
#include "quillvane_schema/sync/sync_exceptions.h"
#include "testing/spawned_program.h"

namespace qv::folder::folder_rsa_test {
namespace {

using namespace std::chrono_literals;

const AsymmetricKeyPair& pair() {
  static const AsymmetricKeyPair generated = generateAsymmetricKey();
  return generated;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void expectPem(const std::string& pem, const std::string& label) {
  EXPECT_FALSE(pem.ends_with("\n"));
  std::vector<std::string> body = lines(pem);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body.front(), "-----BEGIN " + label + "-----");
  EXPECT_EQ(body.back(), "-----END " + label + "-----");
  for (std::size_t i = 1; i + 1 < body.size(); ++i) {
    if (i + 2 < body.size()) {
      EXPECT_EQ(body[i].size(), 64u) << label << " line " << i;
    } else {
      EXPECT_LE(body[i].size(), 64u);
    }
  }
}

TEST(FolderRsa, PemTextsAreStandardWithSixtyFourCharacterLinesAndNoFinalBreak) {
  expectPem(pair().publicPem, "PUBLIC KEY");
  expectPem(pair().privatePem, "PRIVATE KEY");
}

TEST(FolderRsa, UnpaddedEncryptionEqualsOpenSslRawRsa) {
  fixture::TempFolder folder;
  StoredSymmetricKey key = generateSymmetricKey(1);
  std::string cipher = encryptAsymmetric(pair().publicPem, key.key);
  ASSERT_EQ(cipher.size(), 256u);

  std::string block(256 - key.key.size(), '\0');
  block += key.key;
  writeFileAtomically(folder.path() / "pub.pem", pair().publicPem + "\n");
  writeFileAtomically(folder.path() / "m.bin", block);
  qv::testing::SpawnedProgram openssl(
      {.argv = {"/usr/bin/openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", (folder.path() / "pub.pem").string(),
                "-pkeyopt", "rsa_padding_mode:none", "-in", (folder.path() / "m.bin").string(), "-out",
                (folder.path() / "c.bin").string()}});
  ASSERT_EQ(openssl.waitForExit(30s), 0) << openssl.output();
  EXPECT_EQ(readFile(folder.path() / "c.bin"), cipher);
  EXPECT_EQ(decryptAsymmetric(pair().privatePem, cipher), key.key);
}

TEST(FolderRsa, FailuresAreEncryptionErrors) {
  std::string cipher = encryptAsymmetric(pair().publicPem, "short");
  EXPECT_EQ(decryptAsymmetric(pair().privatePem, cipher), "short");
  EXPECT_THROW(encryptAsymmetric("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", "x"),
               schema::SyncEncryptionException);
  EXPECT_THROW(decryptAsymmetric("not a pem", cipher), schema::SyncEncryptionException);
  EXPECT_THROW(decryptAsymmetric(pair().privatePem, cipher.substr(1)), schema::SyncEncryptionException);
  // At or above the modulus: no peer could have written it.
  EXPECT_THROW(decryptAsymmetric(pair().privatePem, std::string(256, '\xFF')), schema::SyncEncryptionException);
  EXPECT_THROW(encryptAsymmetric(pair().publicPem, std::string(257, 'a')), schema::SyncEncryptionException);
}

TEST(FolderKeyFiles, CiphertextCodesTravelAsUtf8) {
  std::string codes;
  for (int code = 0; code < 256; ++code) codes.push_back(static_cast<char>(code));
  std::string text = codesToUtf8(codes);
  EXPECT_EQ(text.size(), 128u + 2 * 128u);
  EXPECT_EQ(utf8ToCodes(text), codes);
  EXPECT_THROW(utf8ToCodes("\xC4\xAC"), schema::SyncEncryptionException);  // U+012C, 300
  EXPECT_THROW(utf8ToCodes("\xC3"), schema::SyncEncryptionException);
}

}  // namespace
}  // namespace qv::folder::folder_rsa_test
