#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/async/run.h"
#include "quillvane/services/backup/backup_errors.h"
#include "quillvane/services/backup/collect_app_local_files.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/backup/validate_profile_backup_boundary.h"
#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/base64.h"
#include "testing/fakes/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kProfile[] = "p_0b7c5c1e-8d1a-4f43-9a55-1f2b3c4d5e6f";
constexpr char kPassphrase[] = "correct horse battery staple";

class CountingRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    crypto::SecureRandom::instance().fill(out);
    drawn += out.size();
  }
  std::size_t drawn = 0;
};

DesktopStateBackupPayload samplePayload() {
  DesktopStateBackupPayload payload;
  payload.createdAtUtc = "2026-03-01T10:00:00.000Z";
  payload.profileId = kProfile;
  payload.appLocalDir = "/home/user/.local/share/quillvane/profiles/" + std::string(kProfile);
  payload.files.push_back({"db/quillvane.sqlite", schema::base64Encode(std::string("SQLite\0bytes", 12)),
                           "2026-02-28T09:00:00.000Z"});
  payload.secureStorage.insert_or_assign(SecretText("access_token"), SecretText("token-value"));
  payload.preferences["quillvane_http_sync_enabled"] = true;
  payload.preferences["jira.sites"] = OrderedJson::array({"a.example", "b.example"});
  payload.syncRootPath = "/home/user/Sync";
  payload.notes = {"before access reset"};
  return payload;
}

OrderedJson envelopeJson(const std::string& text) { return OrderedJson::parse(text); }

// A document-level failure must leave the directory it lies in untouched.
class BackupDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = codec_.encrypt(kPassphrase, samplePayload());
    std::ofstream(dir_.file("backup.json")) << document_;
  }
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) names.insert(entry.path().string());
    return names;
  }

  test::TempDir dir_;
  DesktopStateBackupCodec codec_;
  std::string document_;
};

TEST_F(BackupDocumentTest, RoundTripGivesThePayloadBack) {
  const DesktopStateBackupPayload read = codec_.decrypt(document_, kPassphrase);
  EXPECT_EQ(read.toJson(), samplePayload().toJson());
  EXPECT_EQ(read.files.at(0).relativePath, "db/quillvane.sqlite");
  EXPECT_EQ(read.syncRootPath, "/home/user/Sync");
}

TEST_F(BackupDocumentTest, EnvelopeHasItsMembersInOrderWithTwoSpaceIndentation) {
  const OrderedJson json = envelopeJson(document_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("format", "version", "created_at_utc", "cipher", "kdf", "iterations",
                                           "salt_base64", "nonce_base64", "mac_base64", "ciphertext_base64"));
  EXPECT_EQ(json["format"], "quillvane-desktop-state-backup");
  EXPECT_EQ(json["iterations"], 310000);
  EXPECT_EQ(json["created_at_utc"], "2026-03-01T10:00:00.000Z");
  EXPECT_EQ(schema::base64Decode(json["salt_base64"].get<std::string>()).size(), 16u);
  EXPECT_EQ(schema::base64Decode(json["nonce_base64"].get<std::string>()).size(), 12u);
  EXPECT_EQ(schema::base64Decode(json["mac_base64"].get<std::string>()).size(), 16u);
  EXPECT_THAT(document_, HasSubstr("\n  \"format\": "));
}

TEST_F(BackupDocumentTest, TwoEncryptionsDrawFreshSaltNonceAndCiphertext) {
  const OrderedJson first = envelopeJson(document_);
  const OrderedJson second = envelopeJson(codec_.encrypt(kPassphrase, samplePayload()));
  EXPECT_NE(first["salt_base64"], second["salt_base64"]);
  EXPECT_NE(first["nonce_base64"], second["nonce_base64"]);
  EXPECT_NE(first["ciphertext_base64"], second["ciphertext_base64"]);
}

TEST_F(BackupDocumentTest, WrongPassphraseFailsAuthenticationAndWritesNothing) {
  const auto before = listing();
  EXPECT_THROW(codec_.decrypt(document_, "wrong passphrase"), crypto::AuthenticationError);
  EXPECT_EQ(listing(), before);
}

TEST_F(BackupDocumentTest, ChangedCiphertextByteFailsAuthentication) {
  OrderedJson json = envelopeJson(document_);
  std::string bytes = schema::base64Decode(json["ciphertext_base64"].get<std::string>());
  bytes[bytes.size() / 2] ^= 0x01;
  json["ciphertext_base64"] = schema::base64Encode(bytes);
  const auto before = listing();
  EXPECT_THROW(codec_.decrypt(json.dump(2), kPassphrase), crypto::AuthenticationError);
  EXPECT_EQ(listing(), before);
}

struct EnvelopeCase {
  std::string name;
  std::function<void(OrderedJson&)> change;
  std::string message;  // empty: decrypts
};

class EnvelopeReadTest : public BackupDocumentTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeReadTest, ReadsOrRefusesTheEnvelope) {
  OrderedJson json = envelopeJson(document_);
  GetParam().change(json);
  if (GetParam().message.empty()) {
    EXPECT_EQ(codec_.decrypt(json.dump(2), kPassphrase).profileId, kProfile);
    return;
  }
  try {
    codec_.decrypt(json.dump(2), kPassphrase);
    FAIL() << "decrypted";
  } catch (const BackupFormatError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeReadTest,
    ::testing::Values(
        EnvelopeCase{"WithoutCipher", [](OrderedJson& j) { j.erase("cipher"); }, ""},
        EnvelopeCase{"OtherFormat", [](OrderedJson& j) { j["format"] = "zip"; },
                     "Not a Quillvane desktop-state backup"},
        EnvelopeCase{"VersionOne", [](OrderedJson& j) { j["version"] = 1; }, "Unsupported backup version: 1"},
        EnvelopeCase{"OtherKdf", [](OrderedJson& j) { j["kdf"] = "scrypt"; }, "Unsupported backup KDF: scrypt"},
        EnvelopeCase{"IterationsLowered", [](OrderedJson& j) { j["iterations"] = 1000; },
                     "Unsupported backup iteration count: 1000"},
        EnvelopeCase{"IterationsZero", [](OrderedJson& j) { j["iterations"] = 0; },
                     "Unsupported backup iteration count: 0"},
        EnvelopeCase{"IterationsHuge", [](OrderedJson& j) { j["iterations"] = 2000000000; },
                     "Unsupported backup iteration count: 2000000000"},
        EnvelopeCase{"ShortNonce", [](OrderedJson& j) { j["nonce_base64"] = "AAAA"; },
                     "Backup member \"nonce_base64\" must hold 12 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST_F(BackupDocumentTest, RaisedIterationCountInsideTheBoundFailsAuthentication) {
  OrderedJson json = envelopeJson(document_);
  json["iterations"] = 310001;
  EXPECT_THROW(codec_.decrypt(json.dump(2), kPassphrase), crypto::AuthenticationError);
}

TEST_F(BackupDocumentTest, IterationsOfTheWrongTypeAreATypeError) {
  OrderedJson json = envelopeJson(document_);
  json["iterations"] = "310000";
  EXPECT_THROW(codec_.decrypt(json.dump(2), kPassphrase), BackupTypeError);
}

TEST(BackupCodecTest, EmptyPassphraseFailsBeforeDrawingRandomBytes) {
  CountingRandom random;
  DesktopStateBackupCodec codec(random);
  try {
    codec.encrypt("", samplePayload());
    FAIL() << "encrypted";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_EQ(error.name(), "passphrase");
    EXPECT_EQ(error.message(), "Must not be empty");
  }
  EXPECT_EQ(random.drawn, 0u);
}

// Sealed as another writer would, without the writer's checks.
std::string sealWithoutChecks(const OrderedJson& payload) {
  const crypto::Bytes salt(16, 7);
  const crypto::Bytes nonce(crypto::kGcmNonceLength, 9);
  crypto::SecretBytes key(crypto::kAesKeyLength);
  PKCS5_PBKDF2_HMAC(kPassphrase, static_cast<int>(std::strlen(kPassphrase)), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(kBackupIterations), EVP_sha256(), static_cast<int>(key.size()), key.data());
  const std::string plaintext = payload.dump();
  const crypto::Bytes sealed =
      crypto::aes256GcmSeal(crypto::SecretKey(std::move(key)), nonce, crypto::asBytes(plaintext), {});
  const std::size_t cipherLength = sealed.size() - crypto::kGcmTagLength;
  auto encode = [](crypto::ByteView bytes) { return schema::base64Encode(crypto::asText(bytes)); };
  EncryptedDesktopStateBackup envelope;
  envelope.createdAtUtc = "2026-03-01T10:00:00.000Z";
  envelope.saltBase64 = encode(salt);
  envelope.nonceBase64 = encode(nonce);
  envelope.macBase64 = encode(crypto::ByteView(sealed).subspan(cipherLength));
  envelope.ciphertextBase64 = encode(crypto::ByteView(sealed).first(cipherLength));
  return envelope.toJson().dump(2);
}

TEST(BackupCodecTest, PathEscapingEntryInsideAValidDocumentIsRefused) {
  DesktopStateBackupCodec codec;
  for (std::string path : {"../outside.txt", "/etc/passwd", "a/../../b", "a//b", "./a", ""}) {
    OrderedJson payload = samplePayload().toJson();
    payload["files"][0]["relative_path"] = path;
    EXPECT_THROW(codec.decrypt(sealWithoutChecks(payload), kPassphrase), BackupFormatError) << path;
  }
}

// Whatever the reader refuses, the writer refuses before drawing a salt.
TEST(BackupCodecTest, WriterRefusesWhatItsReaderWouldRefuse) {
  const std::vector<std::pair<std::string, std::function<void(DesktopStateBackupPayload&)>>> cases = {
      {"empty created time", [](auto& p) { p.createdAtUtc = ""; }},
      {"blank profile id", [](auto& p) { p.profileId = "  "; }},
      {"bad modified time", [](auto& p) { p.files.at(0).modifiedAtUtc = "yesterday"; }},
      {"unsafe relative path", [](auto& p) { p.files.at(0).relativePath = "../outside"; }},
      {"unsafe sync path", [](auto& p) { p.syncFiles.push_back({"/etc/passwd", "", "2026-01-01T00:00:00.000Z"}); }},
      {"preferences not an object", [](auto& p) { p.preferences = OrderedJson::array({1}); }},
      {"text that is not UTF-8", [](auto& p) { p.notes.push_back("\xff"); }},
  };
  for (const auto& [name, change] : cases) {
    DesktopStateBackupPayload payload = samplePayload();
    change(payload);
    CountingRandom random;
    DesktopStateBackupCodec codec(random);
    try {
      codec.encrypt(kPassphrase, payload);
      ADD_FAILURE() << name << ": written";
    } catch (const BackupFormatError&) {
    } catch (const BackupTypeError&) {
    }
    EXPECT_EQ(random.drawn, 0u) << name;
  }
}

// Computed once with another implementation (Python's cryptography package:
// PBKDF2HMAC with SHA-256, 310000 iterations, 32 bytes; AESGCM) from the
// passphrase, salt 00..0f, nonce 10..1b and the payload's compact JSON.
constexpr char kFrozenCiphertext[] =
    "ZLoRtCJrbvxjBFBbxVZgd8703anmELB6A4VuYfCmDrryAxJCEwIl50/jCTjpZfFXGI933UiQY5dLTjrAAseSNcMwmOtwI1Adt8SmMLGnK+2toD7bG4"
    "Myqs/hJRwAlhZFl873JFLqWV9etFAOaQ7wmalchzDYmusFiVhQ3TpfIyjAVWxv9eFRI2fIv5bGhS4OWvrXm++bIqMRSidSdTLqVSbTCA5scG911aXw"
    "1suhAXlX+lAE4GgZJ4AJ6C8cIwtvDtotuzv5Wca3VZHLkKOCyvPdN+mRUiKiG0xHuhhBa77a7JDYYrTn8V8ulJY5EJNJvJcEDtaoyErVLRiznlW4wo4"
    "yBytQmfRfJqaBsx3hA73kkeD2yIUhlw41QA/bhDHd01t0wvas8ndvLwiDspTltUrie0sm+QnOq3SykO9OZBJIIPHfbM5YYA==";
constexpr char kFrozenMac[] = "EjudJ8JOua1QAw+mbCaFFQ==";

DesktopStateBackupPayload frozenPayload() {
  DesktopStateBackupPayload payload;
  payload.createdAtUtc = "2026-01-02T03:04:05.000Z";
  payload.profileId = "p_frozen";
  payload.appLocalDir = "/data/p_frozen";
  payload.files.push_back({"a.txt", "aGk=", "2026-01-01T00:00:00.000Z"});
  payload.secureStorage.insert_or_assign(SecretText("access_token"), SecretText("tok"));
  payload.preferences["k"] = 1;
  return payload;
}

class SequenceRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(BackupCodecTest, FrozenEnvelopeOfAnIndependentImplementation) {
  SequenceRandom random;
  DesktopStateBackupCodec codec(random);
  const OrderedJson envelope = envelopeJson(codec.encrypt("frozen passphrase", frozenPayload()));
  EXPECT_EQ(envelope["salt_base64"], "AAECAwQFBgcICQoLDA0ODw==");
  EXPECT_EQ(envelope["nonce_base64"], "EBESExQVFhcYGRob");
  EXPECT_EQ(envelope["mac_base64"], kFrozenMac);
  EXPECT_EQ(envelope["ciphertext_base64"], kFrozenCiphertext);

  EncryptedDesktopStateBackup frozen;
  frozen.createdAtUtc = "2026-01-02T03:04:05.000Z";
  frozen.saltBase64 = "AAECAwQFBgcICQoLDA0ODw==";
  frozen.nonceBase64 = "EBESExQVFhcYGRob";
  frozen.macBase64 = kFrozenMac;
  frozen.ciphertextBase64 = kFrozenCiphertext;
  const DesktopStateBackupPayload read = codec.decrypt(frozen.toJson().dump(), "frozen passphrase");
  EXPECT_EQ(read.toJson(), frozenPayload().toJson());
  EXPECT_EQ(read.secureStorage.at("access_token"), "tok");
}

class ThreadRecordingRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    thread = std::this_thread::get_id();
    crypto::SecureRandom::instance().fill(out);
  }
  std::thread::id thread;
};

TEST(BackupCodecTest, DerivationRunsOffTheLoopThread) {
  ThreadRecordingRandom random;
  DesktopStateBackupCodec codec(random);
  const std::string text = runTask(codec.encryptInBackground(SecretText(kPassphrase), samplePayload()));
  EXPECT_NE(random.thread, std::this_thread::get_id());
  const DesktopStateBackupPayload read = runTask(codec.decryptInBackground(text, SecretText(kPassphrase)));
  EXPECT_EQ(read.toJson(), samplePayload().toJson());
}

TEST(BackupPathTest, RelativePathsInsideTheDirectoryAreSafe) {
  for (std::string path : {"a.txt", "..hidden", "dir/..x/file", "a/b/c"}) EXPECT_TRUE(isSafeRelativePath(path)) << path;
  for (std::string path : std::vector<std::string>{"..", "../a", "a/..", "/abs", "a/./b", "a/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSafeRelativePath(path)) << path;
  }
}

struct PayloadCase {
  std::string name;
  std::function<void(OrderedJson&)> change;
  std::string message;
};

class PayloadReadTest : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadReadTest, RefusesWithItsMessage) {
  OrderedJson json = samplePayload().toJson();
  GetParam().change(json);
  try {
    DesktopStateBackupPayload::fromJson(json);
    FAIL() << "read";
  } catch (const BackupFormatError& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadReadTest,
    ::testing::Values(
        PayloadCase{"VersionOne", [](OrderedJson& j) { j["version"] = 1; }, "Unsupported backup payload version: 1"},
        PayloadCase{"BlankProfile", [](OrderedJson& j) { j["profile_id"] = "  "; },
                    "Backup payload is missing profile id"},
        PayloadCase{"NoFiles", [](OrderedJson& j) { j.erase("files"); }, "Backup payload is missing files"},
        PayloadCase{"NoSecureStorage", [](OrderedJson& j) { j["secure_storage"] = OrderedJson::array(); },
                    "Backup payload is missing secure storage"},
        PayloadCase{"NoPreferences", [](OrderedJson& j) { j.erase("preferences"); },
                    "Backup payload is missing preferences"},
        PayloadCase{"NoSyncFiles", [](OrderedJson& j) { j["sync_files"] = nullptr; },
                    "Backup payload is missing sync files"},
        PayloadCase{"NumberInSecureStorage", [](OrderedJson& j) { j["secure_storage"]["access_token"] = 7; },
                    "Backup secure storage must contain string keys and string values"}),
    [](const auto& info) { return info.param.name; });

TEST(BackupPayloadTest, MissingNotesReadAsEmptyAndProfileIdIsNotTrimmed) {
  OrderedJson json = samplePayload().toJson();
  json.erase("notes");
  json["profile_id"] = std::string(" ") + kProfile;
  const DesktopStateBackupPayload payload = DesktopStateBackupPayload::fromJson(json);
  EXPECT_TRUE(payload.notes.empty());
  EXPECT_EQ(payload.profileId, std::string(" ") + kProfile);
}

class CollectFilesTest : public ::testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& content) {
    fs::create_directories((dir_.path() / relative).parent_path());
    std::ofstream(dir_.path() / relative, std::ios::binary) << content;
  }
  std::vector<BackupFileEntry> collect(const fs::path& path) { return runTask(collectAppLocalFiles(path)).entries; }

  test::TempDir dir_;
};

TEST_F(CollectFilesTest, MissingDirectoryGivesNoEntries) {
  EXPECT_TRUE(collect(dir_.file("absent")).empty());
}

TEST_F(CollectFilesTest, RegularFilesOnlySortedWithSlashPaths) {
  write("z.txt", "zz");
  write("sub/inner.bin", std::string("\0\1\2", 3));
  write("..hidden", "h");
  write("a.txt", "a");
  fs::create_directories(dir_.path() / "empty_dir");
  fs::create_symlink(dir_.path() / "a.txt", dir_.path() / "link.txt");
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "linked_dir");
  struct timespec times[2] = {{1700000000, 123456000}, {1700000000, 123456000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "a.txt").c_str(), times, 0), 0);

  const auto entries = collect(dir_.path());
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.relativePath);
  EXPECT_THAT(paths, ::testing::ElementsAre("..hidden", "a.txt", "sub/inner.bin", "z.txt"));
  EXPECT_EQ(schema::base64Decode(entries[2].bytesBase64), std::string("\0\1\2", 3));
  EXPECT_EQ(entries[1].modifiedAtUtc, "2023-11-14T22:13:20.123456Z");
}

// A name no UTF-8 text can hold would make every backup fail; it is left out
// and named in a note instead.
TEST_F(CollectFilesTest, FileWithANameThatIsNotUtf8IsSkippedAndNamed) {
  write("good.txt", "g");
  write(std::string("bad\xff\xfe.txt"), "b");
  const CollectedFiles collected = runTask(collectAppLocalFiles(dir_.path()));
  ASSERT_EQ(collected.entries.size(), 1u);
  EXPECT_EQ(collected.entries[0].relativePath, "good.txt");
  EXPECT_THAT(collected.skipped,
              ::testing::ElementsAre("Skipped a file whose name is not valid UTF-8: bad\\xFF\\xFE.txt"));

  DesktopStateBackupPayload payload = samplePayload();
  payload.files = collected.entries;
  payload.notes = collected.skipped;
  DesktopStateBackupCodec codec;
  EXPECT_EQ(codec.decrypt(codec.encrypt(kPassphrase, payload), kPassphrase).notes, collected.skipped);
}

struct BoundaryCase {
  std::string name;
  std::function<void(DesktopStateBackupPayload&)> change;
  std::string target;
  std::string message;  // empty: accepted
};

class BoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(BoundaryTest, AcceptsOnlyTheProfilesOwnState) {
  DesktopStateBackupPayload payload = samplePayload();
  GetParam().change(payload);
  if (GetParam().message.empty()) {
    EXPECT_NO_THROW(validateProfileBackupBoundary(payload, GetParam().target));
    return;
  }
  try {
    validateProfileBackupBoundary(payload, GetParam().target);
    FAIL() << "accepted";
  } catch (const std::exception& error) {
    EXPECT_THAT(std::string(error.what()), HasSubstr(GetParam().message));
  }
}

const std::string kOther = "p_11111111-2222-4333-8444-555555555555";

INSTANTIATE_TEST_SUITE_P(
    Cases, BoundaryTest,
    ::testing::Values(
        BoundaryCase{"OwnState", [](auto&) {}, kProfile, ""},
        BoundaryCase{"BlankTarget", [](auto&) {}, " ", "must not be empty"},
        BoundaryCase{"OtherProfile", [](auto&) {}, kOther, "Backup belongs to a different local profile"},
        BoundaryCase{"RegistryKey",
                     [](auto& p) { p.secureStorage.insert_or_assign(SecretText("quillvane_local_profile_registry_v1"), SecretText("{}")); }, kProfile,
                     "Backup contains non-profile secure storage"},
        BoundaryCase{"ThemeMode", [](auto& p) { p.preferences["quillvane_theme_mode_v1"] = "dark"; }, kProfile,
                     "Backup contains non-profile preferences"},
        BoundaryCase{"ProjectResolutionFamily",
                     [](auto& p) { p.preferences["project_resolution_cache_anything at all"] = "{}"; }, kProfile, ""},
        BoundaryCase{"OwnPerProfileKey",
                     [](auto& p) { p.preferences[std::string("quillvane_autotracking_enabled_v1:") + kProfile] = true; },
                     kProfile, ""},
        BoundaryCase{"OtherProfilesPerProfileKey",
                     [](auto& p) { p.preferences["quillvane_autotracking_enabled_v1:" + kOther] = true; }, kProfile,
                     "Backup contains non-profile preferences"},
        BoundaryCase{"PerProfileKeyWithProfileAsPrefix",
                     [](auto& p) {
                       p.preferences[std::string("quillvane_automated_control_since_v1:") + kProfile + "x"] = 1;
                     },
                     kProfile, "Backup contains non-profile preferences"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::backup
