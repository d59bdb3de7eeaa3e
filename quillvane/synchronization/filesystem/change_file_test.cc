#include "quillvane/synchronization/filesystem/change_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/synchronization/filesystem/folder_cipher.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/filesystem/folder_test_support.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"
#include "testing/spawned_program.h"

namespace qv::folder::change_file_test {
namespace {

using namespace std::chrono_literals;

const std::string kNode = "6f0c5a0e-3b1d-4c2a-9f1e-2d7b8c9a0b1c";
const crdt::Hlc kHlc(Instant::fromMillis(1709629621250), 3, kNode);

StoredSymmetricKey fixedKey(std::uint8_t fill = 7) {
  crypto::Bytes bytes(32, fill);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i);
  return {1700000000000, base64UrlPadded(bytes)};
}

std::string hex(crypto::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

TEST(FolderCipher, FixedIvFileDecryptsWithOpenSslEnc) {
  fixture::TempFolder folder;
  StoredSymmetricKey key = fixedKey();
  crypto::Bytes iv(16);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string plain = "H4sIAAAAAAAA/6tWKs5ILUpVsgJRSjmZeYmlKUo6SvnpKQqpRbnFCiVFpQA=";  // 60 bytes, one partial block
  std::string text = encryptSymmetricWithIv(key.key, plain, iv);

  std::string cipherPart = text.substr(text.find(':') + 1);
  writeFileAtomically(folder.path() / "cipher.bin", crypto::asText(crypto::base64UrlDecode(cipherPart)));
  qv::testing::SpawnedProgram openssl({.argv = {"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                                hex(crypto::base64UrlDecode(key.key)), "-iv", hex(iv), "-in",
                                                (folder.path() / "cipher.bin").string(), "-out",
                                                (folder.path() / "plain.txt").string()}});
  ASSERT_EQ(openssl.waitForExit(30s), 0) << openssl.output();
  EXPECT_EQ(readFile(folder.path() / "plain.txt"), plain);
  EXPECT_EQ(text.substr(0, text.find(':')), base64UrlPadded(iv));
  EXPECT_EQ(decryptSymmetric(key.key, text), plain);
}

TEST(FolderCipher, EveryIvPartIs24CharactersEndingInPadding) {
  StoredSymmetricKey key = fixedKey();
  for (const std::string& plain : {std::string(), std::string("a"), std::string(16, 'x'), std::string(1000, 'y')}) {
    std::string text = encryptSymmetric(key.key, plain);
    std::size_t colon = text.find(':');
    ASSERT_EQ(colon, 24u) << text;
    EXPECT_TRUE(text.substr(0, 24).ends_with("==")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ((text.size() - 25) % 4, 0u);
    EXPECT_EQ(decryptSymmetric(key.key, text), plain);
  }
}

TEST(FolderCipher, PaddingIsAWholeBlockForAMultipleOfSixteen) {
  StoredSymmetricKey key = fixedKey();
  std::string text = encryptSymmetric(key.key, std::string(32, 'z'));
  EXPECT_EQ(crypto::base64UrlDecode(text.substr(25)).size(), 48u);
}

TEST(FolderCipher, MalformedTextsAreFormatErrorsAndWrongKeysEncryptionErrors) {
  StoredSymmetricKey key = fixedKey();
  std::string good = encryptSymmetric(key.key, "hello folder");
  EXPECT_THROW(decryptSymmetric(key.key, "no separator here"), schema::SyncDataFormatException);
  EXPECT_THROW(decryptSymmetric(key.key, "a*b:" + good.substr(25)), schema::SyncDataFormatException);
  EXPECT_THROW(decryptSymmetric(key.key, good.substr(0, 25) + "!!!"), schema::SyncDataFormatException);
  EXPECT_THROW(decryptSymmetric("not base64 *", good), schema::SyncDataFormatException);
  EXPECT_THROW(decryptSymmetric(fixedKey(99).key, good), schema::SyncEncryptionException);
  // Parts after a second separator are left alone.
  EXPECT_EQ(decryptSymmetric(key.key, good + ":ignored"), "hello folder");
}

TEST(FolderCipher, PlainTextThatIsNotUtf8IsAnEncryptionError) {
  StoredSymmetricKey key = fixedKey();
  std::string text = encryptSymmetric(key.key, "\xC3\x28 broken");
  EXPECT_THROW(decryptSymmetric(key.key, text), schema::SyncEncryptionException);
}

TEST(ChangeFile, SavedContainerLoadsBackUnderItsKey) {
  fixture::TempFolder folder;
  StoredSymmetricKey key = fixedKey();
  schema::SyncDataStructure container = fixture::oneRowContainer(kHlc);
  std::filesystem::path file = folder.path() / changeFileName(kHlc);
  saveSyncDataToEncryptedFile(file, container, key);

  EXPECT_EQ(loadSyncDataFromEncryptedFile(file, key), container);
  std::string text = readFile(file);
  EXPECT_EQ(storedFilesystemSyncSchemaVersion(text, &key), 6);
  EXPECT_EQ(storedFilesystemSyncSchemaVersion(text), std::nullopt);
  StoredSymmetricKey other = fixedKey(40);
  EXPECT_EQ(storedFilesystemSyncSchemaVersion(text, &other), std::nullopt);
  EXPECT_THROW(loadSyncDataFromEncryptedFile(file, other), schema::SyncEncryptionException);

  // Write-once: a second save under the same name leaves the first file.
  try {
    saveSyncDataToEncryptedFile(file, fixture::oneRowContainer(kHlc, "u2"), key);
    ADD_FAILURE() << "a change file was replaced";
  } catch (const FileError& error) {
    EXPECT_EQ(error.errorNumber(), EEXIST);
  }
  EXPECT_EQ(readFile(file), text);
}

TEST(ChangeFile, NewerContainerAsksForAnUpdateOlderOneIsIncompatible) {
  std::string newer = schema::compressJsonString(R"({"meta":{"version":7},"changeset":{}})");
  try {
    decodeFilesystemSyncData(newer);
    FAIL() << "a newer container was read";
  } catch (const SyncUpdateRequiredException& required) {
    EXPECT_EQ(required.source(), SyncEventSource::filesystem);
    EXPECT_EQ(required.supportedSchemaVersion(), 6);
    EXPECT_EQ(required.remoteSchemaVersion(), 7);
  }
  std::string older = schema::compressJsonString(R"({"meta":{"version":5},"changeset":{}})");
  EXPECT_THROW(decodeFilesystemSyncData(older), schema::SyncCompatibilityException);
  std::string legacy = schema::compressJsonString(R"({"epochs":[],"categories":[]})");
  EXPECT_THROW(decodeFilesystemSyncData(legacy), schema::SyncCompatibilityException);
}

const char* kLegacyEpoch =
    R"({"id":"e1","hlc":"h","node_id":"n","modified":"m","is_deleted":0,"start":1,"end":null,"title":"t","body":null,"category":"c1"})";
const char* kLegacyCategory = R"({"id":"c1","hlc":"h","node_id":"n","modified":"m","is_deleted":1,"description":"d"})";

struct PeekCase {
  const char* name;
  std::string json;
  std::optional<std::int64_t> version;
};

class PeekSchemaVersion : public ::testing::TestWithParam<PeekCase> {};

TEST_P(PeekSchemaVersion, ReadsTheVersionOrNone) {
  EXPECT_EQ(peekSchemaVersion(schema::compressJsonString(GetParam().json)), GetParam().version);
}

std::string legacy(std::string epoch, std::string category) {
  return R"({"epochs":[)" + epoch + R"(],"categories":[)" + category + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PeekSchemaVersion,
    ::testing::Values(
        PeekCase{"MetaVersion", R"({"meta":{"version":9},"changeset":{}})", 9},
        PeekCase{"MetaVersionWins", R"({"meta":{"version":4},"epochs":[],"categories":[]})", 4},
        PeekCase{"MetaVersionNotInteger", R"({"meta":{"version":"6"}})", std::nullopt},
        PeekCase{"LegacyEmpty", legacy("", ""), 2},
        PeekCase{"LegacyRows", legacy(kLegacyEpoch, kLegacyCategory), 2},
        PeekCase{"LegacyExtraMember", R"({"epochs":[],"categories":[],"x":1})", std::nullopt},
        PeekCase{"LegacyEpochMissingNullable",
                 legacy(R"({"id":"e1","hlc":"h","node_id":"n","modified":"m","is_deleted":0,"start":1,"end":null,"title":"t","body":null,"x":1})",
                        ""),
                 std::nullopt},
        PeekCase{"LegacyDeletedTwo",
                 legacy("", R"({"id":"c1","hlc":"h","node_id":"n","modified":"m","is_deleted":2,"description":"d"})"),
                 std::nullopt},
        PeekCase{"LegacyStartText",
                 legacy(R"({"id":"e1","hlc":"h","node_id":"n","modified":"m","is_deleted":0,"start":"1","end":null,"title":"t","body":null,"category":null})",
                        ""),
                 std::nullopt},
        PeekCase{"NotAnObject", "[1,2]", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeFile, PlainContainerVersionIsReadWithoutTheKey) {
  std::string plain = schema::compressJsonString(R"({"meta":{"version":7},"changeset":{}})");
  StoredSymmetricKey key = fixedKey();
  EXPECT_EQ(storedFilesystemSyncSchemaVersion(plain), 7);
  EXPECT_EQ(storedFilesystemSyncSchemaVersion(plain, &key), 7);
  EXPECT_EQ(peekSchemaVersion("not base64 at all"), std::nullopt);
}

}  // namespace
}  // namespace qv::folder::change_file_test
