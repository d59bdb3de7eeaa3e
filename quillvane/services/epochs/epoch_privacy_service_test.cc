#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/epoch_payload_v1.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/random_source.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;

// 2024-05-01T08:30:00Z
constexpr Instant kStart = Instant::fromSeconds(1714552200);

EpochEntity plainEpoch() {
  EpochEntity epoch;
  epoch.id = "e1";
  epoch.start = kStart + 250ms;
  epoch.end = kStart + 1h + 999ms;
  epoch.title = "ABC-12@Fix login";
  epoch.body = "paired with Dana";
  epoch.category = "dev";
  epoch.projectKey = "ABC-12";
  epoch.projectKeyCanonical = "abc-12";
  epoch.userId = "u1";
  epoch.isBillable = true;
  return epoch;
}

class EpochPrivacyServiceTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  EpochPrivacyService service(BindingCheck check = BindingCheck::all) {
    EpochKeyResolver resolve = [this](EpochEntity) -> Task<std::optional<crypto::SecretKey>> {
      ++resolutions_;
      co_return resolvedKey_;
    };
    return EpochPrivacyService(check, std::move(resolve));
  }

  // A payload sealed directly in the envelope, as older versions wrote it.
  EpochEntity sealedMap(const nlohmann::ordered_json& map) {
    crypto::EpochPayloadV1Cipher cipher;
    const crypto::Bytes iv = crypto::SecureRandom::instance().nextBytes(12);
    EpochEntity stored = plainEpoch();
    stored.title.clear();
    stored.body.clear();
    stored.category.clear();
    stored.isEncrypted = true;
    stored.encryptedPayload = cipher.encrypt(iv, key_, map).toJsonString();
    stored.dekId = "d1";
    return stored;
  }

  VirtualScheduler scheduler_;
  crypto::SecretKey key_ = filledKey(0x42);
  std::optional<crypto::SecretKey> resolvedKey_ = key_;
  int resolutions_ = 0;
};

TEST_F(EpochPrivacyServiceTest, EncryptSealsWholeSecondsAndOpensWithValidBindings) {
  const EpochPrivacyService privacy = service();
  const EpochEntity sealed = run(privacy.encrypt("d1", plainEpoch(), key_));

  EXPECT_EQ(sealed.start, kStart);
  EXPECT_EQ(sealed.end, kStart + 1h);
  EXPECT_TRUE(sealed.isEncrypted);
  EXPECT_EQ(sealed.dekId, "d1");
  EXPECT_TRUE(sealed.title.empty() && sealed.body.empty() && sealed.category.empty());
  EXPECT_FALSE(sealed.projectKey || sealed.projectKeyCanonical);
  EXPECT_EQ(sealed.isBillable, true);
  EXPECT_EQ(sealed.payloadHash->size(), 43u);

  const EpochEntity opened = run(privacy.decryptOrThrow(sealed));
  EXPECT_EQ(opened.title, "ABC-12@Fix login");
  EXPECT_EQ(opened.body, "paired with Dana");
  EXPECT_EQ(opened.category, "dev");
  EXPECT_EQ(opened.encryptedPayload, sealed.encryptedPayload);
  EXPECT_FALSE(opened.projectKey);
}

// A batch sealed off the loop must be what encrypt would have written: with
// the same IVs, the same rows to the byte, and they open on the loop.
TEST_F(EpochPrivacyServiceTest, TheSealerOnAnotherThreadGivesWhatEncryptGives) {
  crypto::testing::FixedRandom random;
  const crypto::Bytes iv(12, 0x07);
  random.push(iv);
  random.push(iv);
  EpochKeyResolver resolve = [this](EpochEntity) -> Task<std::optional<crypto::SecretKey>> { co_return resolvedKey_; };
  const EpochPrivacyService privacy(BindingCheck::all, std::move(resolve), random);
  EpochEntity plain = plainEpoch();
  plain.visibility = "private";
  const EpochEntity encrypted = run(privacy.encrypt("d1", plain, key_));

  const EpochPayloadSealer sealer = privacy.sealer();
  std::optional<EpochEntity> sealed;
  std::thread worker([&] { sealed = sealer.seal("d1", plain, key_); });
  worker.join();
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->encryptedPayload, encrypted.encryptedPayload);
  EXPECT_EQ(sealed->payloadHash, encrypted.payloadHash);
  EXPECT_EQ(sealed->dekId, encrypted.dekId);
  EXPECT_EQ(sealed->start, encrypted.start);
  EXPECT_EQ(sealed->end, encrypted.end);
  EXPECT_EQ(sealed->visibility, "private");
  EXPECT_EQ(sealed->isBillable, true);
  EXPECT_TRUE(sealed->title.empty() && sealed->body.empty() && sealed->category.empty());
  EXPECT_EQ(run(privacy.decryptOrThrow(*sealed)).title, "ABC-12@Fix login");

  EpochEntity carrying = plain;
  carrying.encryptedPayload = "{}";
  EXPECT_THROW(sealer.seal("d1", carrying, key_), crypto::StateError);
}

TEST_F(EpochPrivacyServiceTest, EncryptRefusesAnEpochThatStillCarriesAPayload) {
  const EpochPrivacyService privacy = service();
  EpochEntity epoch = plainEpoch();
  epoch.encryptedPayload = "{}";
  EXPECT_THROW(run(privacy.encrypt("d1", epoch, key_)), crypto::StateError);
  epoch.id.reset();
  try {
    run(privacy.encrypt("d1", epoch, key_));
    FAIL();
  } catch (const crypto::StateError& error) {
    EXPECT_NE(std::string(error.what()).find("(epoch unknown)."), std::string::npos);
  }
}

TEST_F(EpochPrivacyServiceTest, WithoutIdTheBindingsAreEmptyUnlessForced) {
  const EpochPrivacyService privacy = service();
  EpochEntity epoch = plainEpoch();
  epoch.id.reset();
  EXPECT_THROW(run(privacy.encrypt("d1", epoch, key_, true)), crypto::ArgumentError);

  EpochEntity sealed = run(privacy.encrypt("d1", epoch, key_));
  sealed.id = "e1";
  try {
    run(privacy.decryptOrThrow(sealed));
    FAIL();
  } catch (const schema::EpochPayloadBindingException& error) {
    EXPECT_NE(std::string(error.what()).find("Missing binding field: epoch_id"), std::string::npos);
  }
  EXPECT_EQ(run(service(BindingCheck::none).decryptOrThrow(sealed)).title, "ABC-12@Fix login");
}

TEST_F(EpochPrivacyServiceTest, PlaintextAndPayloadlessEpochsComeBackWithoutAKey) {
  const EpochPrivacyService privacy = service();
  EpochEntity marked = plainEpoch();
  marked.isEncrypted = true;
  for (const EpochEntity& epoch : {plainEpoch(), marked}) {
    EXPECT_EQ(run(privacy.decryptOrThrow(epoch)), epoch);
  }
  EXPECT_EQ(resolutions_, 0);
}

TEST_F(EpochPrivacyServiceTest, AMissingKeyIsAStateError) {
  const EpochEntity sealed = run(service().encrypt("d1", plainEpoch(), key_));
  resolvedKey_.reset();
  EXPECT_THROW(run(service().decryptOrThrow(sealed)), crypto::StateError);
}

TEST_F(EpochPrivacyServiceTest, APayloadMovedToAnotherRowIsRefusedUnlessOnlyItsOwnIdCounts) {
  const EpochEntity sealed = run(service().encrypt("d1", plainEpoch(), key_));
  EpochEntity moved = sealed;
  moved.start = kStart + 5min;
  EXPECT_THROW(run(service().decryptOrThrow(moved)), schema::EpochPayloadBindingException);
  EXPECT_EQ(run(service(BindingCheck::ownEpochId).decryptOrThrow(moved)).title, "ABC-12@Fix login");

  EpochEntity copied = sealed;
  copied.id = "e2";
  EXPECT_THROW(run(service(BindingCheck::ownEpochId).decryptOrThrow(copied)), schema::EpochPayloadBindingException);
}

TEST_F(EpochPrivacyServiceTest, LegacyPayloadKeysFillTheTexts) {
  const struct {
    nlohmann::ordered_json map;
    std::string title, body, category;
  } cases[] = {
      {{{"task", "Write report"}, {"comment", "draft"}}, "Write report", "draft", ""},
      {{{"t", "Short"}, {"b", "note"}, {"c", 7}}, "Short", "note", "7"},
      {{{"name", ""}, {"title", nullptr}, {"project", "ops"}}, "", "", "ops"},
      {{{"v", 1}, {"title", ""}, {"body", ""}, {"category", ""}}, "", "", ""},
  };
  const EpochPrivacyService privacy = service(BindingCheck::none);
  for (const auto& c : cases) {
    const EpochEntity opened = run(privacy.decryptOrThrow(sealedMap(c.map)));
    EXPECT_EQ(opened.title, c.title) << c.map.dump();
    EXPECT_EQ(opened.body, c.body) << c.map.dump();
    EXPECT_EQ(opened.category, c.category) << c.map.dump();
  }
}

class DecryptabilityVerifierTest : public EpochPrivacyServiceTest {
 protected:
  recovery::PersonalEncryptedHistoryRecord record() {
    EpochEntity epoch = plainEpoch();
    epoch.start = kStart;
    epoch.end = kStart + 1h;
    const EpochEntity sealed = run(service().encrypt("d1", epoch, key_));
    recovery::PersonalEncryptedHistoryRecord record;
    record.recordId = "e1";
    record.canonicalPrincipalId = "principal-1";
    record.ownerAliasId = "u1";
    record.start = kStart.seconds();
    record.end = (kStart + 1h).seconds();
    record.projectKey = "ABC-12";
    record.projectKeyCanonical = "abc-12";
    record.encryptedPayload = *sealed.encryptedPayload;
    record.dekId = "d1";
    record.payloadId = *sealed.payloadHash;
    record.isBillable = true;
    return record;
  }
};

TEST_F(DecryptabilityVerifierTest, AMatchingRecordIsDecryptableWithItsComparisonValue) {
  const PersonalHistoryRecordInspection inspection =
      run(EpochPersonalHistoryDecryptabilityVerifier::inspect(record(), {{"d1", key_}}));
  ASSERT_TRUE(inspection.decryptable);
  EXPECT_EQ(inspection.value, (PersonalHistoryDecryptedValue{"ABC-12@Fix login", "paired with Dana", "dev"}));
  EXPECT_EQ(*inspection.comparisonValue,
            "{\"record_id\":\"e1\",\"canonical_principal_id\":\"principal-1\",\"start\":1714552200,\"end\":1714555800,"
            "\"project_key\":\"ABC-12\",\"project_key_canonical\":\"abc-12\",\"is_deleted\":false,"
            "\"title\":\"ABC-12@Fix login\",\"body\":\"paired with Dana\",\"category\":\"dev\","
            "\"visibility\":\"private\",\"workspace_id\":null,\"is_billable\":true}");
}

TEST_F(DecryptabilityVerifierTest, EveryFailureIsNotDecryptable) {
  recovery::PersonalEncryptedHistoryRecord movedStart = record();
  movedStart.start += 1;
  recovery::PersonalEncryptedHistoryRecord otherOwner = record();
  otherOwner.ownerAliasId = "u2";
  const struct {
    const char* name;
    recovery::PersonalEncryptedHistoryRecord record;
    std::map<std::string, crypto::SecretKey> keys;
  } cases[] = {
      {"short key", record(), {{"d1", crypto::SecretKey(crypto::Bytes(16, 1))}}},
      {"unknown DEK id", record(), {{"d2", key_}}},
      {"wrong key", record(), {{"d1", filledKey(0x43)}}},
      {"changed start", movedStart, {{"d1", key_}}},
      {"other owner", otherOwner, {{"d1", key_}}},
  };
  for (const auto& c : cases) {
    const PersonalHistoryRecordInspection inspection =
        run(EpochPersonalHistoryDecryptabilityVerifier::inspect(c.record, c.keys));
    EXPECT_FALSE(inspection.decryptable) << c.name;
    EXPECT_FALSE(inspection.comparisonValue || inspection.value) << c.name;
  }
}

}  // namespace
}  // namespace qv::epochs
