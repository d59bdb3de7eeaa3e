#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/encryption/epoch_worklog_sync_crypto_adapter.h"

namespace qv::schema {
namespace {

using crypto::testing::filledKey;

class WorklogCryptoAdapterTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  static EpochWorklogSyncEntity record() {
    EpochWorklogSyncEntity entity;
    entity.id = "w1";
    entity.epochId = "e1";
    entity.title = "ABC-12@Fix login";
    entity.comment = "paired with Dana";
    entity.timeSpent = 3600;
    return entity;
  }

  VirtualScheduler scheduler_;
  EpochWorklogSyncCryptoAdapter adapter_;
  crypto::SecretKey key_ = filledKey(0x11);
};

TEST_F(WorklogCryptoAdapterTest, SealsTitleAndCommentAndOpensThemAgain) {
  const EncryptedEpochWorklogSyncPayload sealed = run(adapter_.encryptPayload(record(), key_));
  EXPECT_EQ(sealed.encryptedPayload.find("Fix login"), std::string::npos);

  EpochWorklogSyncEntity stored = record();
  stored.title.clear();
  stored.comment.clear();
  stored.isEncrypted = true;
  stored.encryptedPayload = sealed.encryptedPayload;
  EXPECT_EQ(run(adapter_.decrypt(stored, key_)), (EpochWorklogSyncPayload{"ABC-12@Fix login", "paired with Dana"}));

  const nlohmann::json plaintext = crypto::EpochPayloadV1Cipher().decryptToPayload(sealed.encryptedPayload, key_);
  EXPECT_EQ(plaintext, nlohmann::json::parse(R"({"v":1,"title":"ABC-12@Fix login","comment":"paired with Dana"})"));
  EXPECT_EQ(crypto::EpochPayloadV1Cipher().computePayloadHashB64UrlNoPad(plaintext), sealed.payloadHash);
}

TEST_F(WorklogCryptoAdapterTest, EachEncryptionHasAFreshIvButTheSameHash) {
  const EncryptedEpochWorklogSyncPayload first = run(adapter_.encryptPayload(record(), key_));
  const EncryptedEpochWorklogSyncPayload second = run(adapter_.encryptPayload(record(), key_));
  EXPECT_NE(first.encryptedPayload, second.encryptedPayload);
  EXPECT_EQ(first.payloadHash, second.payloadHash);
}

TEST_F(WorklogCryptoAdapterTest, FailuresOfDecryption) {
  EpochWorklogSyncEntity stored = record();
  try {
    run(adapter_.decrypt(stored, key_));
    FAIL() << "decrypted nothing";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "encryptedPayload is null for worklog w1");
  }
  stored.encryptedPayload = run(adapter_.encryptPayload(record(), key_)).encryptedPayload;
  EXPECT_THROW(run(adapter_.decrypt(stored, filledKey(0x12))), crypto::AuthenticationError);
  stored.encryptedPayload = "not json";
  EXPECT_THROW(run(adapter_.decrypt(stored, key_)), crypto::FormatError);
}

}  // namespace
}  // namespace qv::schema
