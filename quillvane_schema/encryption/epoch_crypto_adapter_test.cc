#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/encryption/epoch_crypto_adapter.h"

namespace qv::schema {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;

// 2024-05-01T08:30:00Z
constexpr Instant kStart = Instant::fromSeconds(1714552200);

EpochEntity plainEpoch() {
  EpochEntity entity;
  entity.id = "e1";
  entity.start = kStart;
  entity.end = kStart + 1h;
  entity.title = "ABC-12@Fix login";
  entity.body = "paired with Dana";
  entity.category = "dev";
  entity.userId = "u1";
  entity.visibility = "team";
  entity.workspaceId = "w1";
  return entity;
}

class EpochCryptoAdapterTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  // The stored form: the envelope, hash and key id, no private texts.
  EpochEntity seal(const EpochEntity& entity, const nlohmann::ordered_json& extra) {
    const EncryptedEpochPayload sealed = run(adapter_.encryptPayload(entity, extra, key_));
    EpochEntity stored = entity;
    stored.title.clear();
    stored.body.clear();
    stored.category.clear();
    stored.isEncrypted = true;
    stored.encryptedPayload = sealed.encryptedPayload;
    stored.payloadHash = sealed.payloadHash;
    stored.dekId = "d1";
    return stored;
  }
  EpochEntity sealBound(const EpochEntity& entity) { return seal(entity, adapter_.buildBindingExtra(entity)); }

  std::string bindingFailure(const EpochEntity& row, const EpochPayload& payload) {
    try {
      adapter_.validateBindingExtra(row, payload);
    } catch (const EpochPayloadBindingException& error) {
      return error.message();
    }
    return "";
  }

  VirtualScheduler scheduler_;
  EpochCryptoAdapter adapter_;
  crypto::SecretKey key_ = filledKey(0x42);
};

TEST_F(EpochCryptoAdapterTest, EncryptsWithTheDrawnIvAndDecryptsTheTexts) {
  crypto::testing::FixedRandom random;
  const crypto::Bytes iv(12, 0x07);
  random.push(iv);
  const EpochCryptoAdapter adapter(random);
  const EpochEntity entity = plainEpoch();

  const EncryptedEpochPayload sealed = run(adapter.encryptPayload(entity, adapter.buildBindingExtra(entity), key_));
  const nlohmann::json envelope = nlohmann::json::parse(sealed.encryptedPayload);
  EXPECT_EQ(envelope["v"], 1);
  EXPECT_EQ(envelope["alg"], "A256GCM");
  EXPECT_EQ(envelope["iv"], crypto::b64UrlNoPad(iv));

  EpochEntity stored = entity;
  stored.encryptedPayload = sealed.encryptedPayload;
  const EpochPayload payload = run(adapter.decrypt(stored, key_, true));
  EXPECT_EQ(payload.title, "ABC-12@Fix login");
  EXPECT_EQ(payload.body, "paired with Dana");
  EXPECT_EQ(payload.category, "dev");
  EXPECT_EQ(nlohmann::json(payload.extra), nlohmann::json(adapter.buildBindingExtra(entity)));
}

TEST_F(EpochCryptoAdapterTest, PlaintextIsTheCanonicalPayloadWithVersionOne) {
  const EpochEntity stored = sealBound(plainEpoch());
  const nlohmann::json plaintext =
      crypto::EpochPayloadV1Cipher().decryptToPayload(*stored.encryptedPayload, key_);
  std::vector<std::string> keys;
  for (const auto& item : plaintext.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "category", "extra", "title", "v"}));
  EXPECT_EQ(plaintext["v"], 1);
  EXPECT_EQ(crypto::EpochPayloadV1Cipher().computePayloadHashB64UrlNoPad(plaintext), stored.payloadHash);
}

TEST_F(EpochCryptoAdapterTest, EachEncryptionHasAFreshIvButTheSameHash) {
  const EpochEntity first = sealBound(plainEpoch());
  const EpochEntity second = sealBound(plainEpoch());
  EXPECT_NE(first.encryptedPayload, second.encryptedPayload);
  EXPECT_NE(nlohmann::json::parse(*first.encryptedPayload)["iv"], nlohmann::json::parse(*second.encryptedPayload)["iv"]);
  EXPECT_EQ(first.payloadHash, second.payloadHash);
}

TEST_F(EpochCryptoAdapterTest, BindingBlockListsTheRowInItsOrder) {
  EXPECT_EQ(adapter_.buildBindingExtra(plainEpoch()).dump(),
            R"({"epoch_id":"e1","start":"2024-05-01T08:30:00.000Z","end":"2024-05-01T09:30:00.000Z",)"
            R"("visibility":"team","workspace_id":"w1","user_id":"u1"})");

  EpochEntity running = plainEpoch();
  running.end = std::nullopt;
  running.userId = "";
  running.workspaceId = std::nullopt;
  running.visibility = "private";
  running.start = kStart + 1500123us;
  EXPECT_EQ(adapter_.buildBindingExtra(running).dump(),
            R"({"epoch_id":"e1","start":"2024-05-01T08:30:01.500123Z","end":null,"visibility":"private"})");

  running.workspaceId = "";
  running.visibility = "";
  EXPECT_EQ(adapter_.buildBindingExtra(running).dump(),
            R"({"epoch_id":"e1","start":"2024-05-01T08:30:01.500123Z","end":null})");
}

TEST_F(EpochCryptoAdapterTest, BindingNeedsAnId) {
  EpochEntity entity = plainEpoch();
  entity.id = std::nullopt;
  try {
    adapter_.buildBindingExtra(entity);
    FAIL() << "bound without id";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "epoch id is required to bind encrypted payload");
  }
  try {
    adapter_.validateBindingExtra(entity, EpochPayload{});
    FAIL() << "checked without id";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "epoch id is required to validate payload bindings");
  }
}

struct BindingCase {
  std::string name;
  std::function<void(EpochEntity& bound)> beforeSealing;
  std::function<void(EpochEntity& row)> rowNow;
  std::string failure;  // empty: the check passes
};

TEST_F(EpochCryptoAdapterTest, BindingCheckComparesThePayloadWithItsRow) {
  const std::vector<BindingCase> cases = {
      {"same row", [](EpochEntity&) {}, [](EpochEntity&) {}, ""},
      {"row gained user and workspace",
       [](EpochEntity& e) {
         e.userId = "";
         e.workspaceId = std::nullopt;
       },
       [](EpochEntity& e) {
         e.userId = "u9";
         e.workspaceId = "w9";
       },
       ""},
      {"bound while running", [](EpochEntity& e) { e.end = std::nullopt; },
       [](EpochEntity& e) { e.end = kStart + 2h; },
       "Payload binding mismatch for fields: end"},
      {"another row", [](EpochEntity&) {},
       [](EpochEntity& e) {
         e.id = "e2";
         e.start = kStart + 1s;
         e.end = std::nullopt;
       },
       "Payload binding mismatch for fields: epoch_id, start, end"},
      {"visibility and owner changed", [](EpochEntity&) {},
       [](EpochEntity& e) {
         e.visibility = "private";
         e.workspaceId = std::nullopt;
         e.userId = "u2";
       },
       "Payload binding mismatch for fields: visibility, workspace_id, user_id"},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EpochEntity bound = plainEpoch();
    c.beforeSealing(bound);
    EpochEntity row = sealBound(bound);
    c.rowNow(row);
    const EpochPayload payload = run(adapter_.decrypt(row, key_, false));
    EXPECT_EQ(bindingFailure(row, payload), c.failure);
    if (!c.failure.empty()) {
      EXPECT_THROW(run(adapter_.decrypt(row, key_, true)), EpochPayloadBindingException);
    }
  }
}

TEST_F(EpochCryptoAdapterTest, BindingCheckNamesTheFirstMissingField) {
  struct Case {
    nlohmann::ordered_json extra;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {nlohmann::ordered_json::object(), "Missing binding field: epoch_id"},
      {{{"epoch_id", "e1"}, {"end", nullptr}}, "Missing binding field: start"},
      {{{"epoch_id", "e1"}, {"start", "2024-05-01T08:30:00.000Z"}}, "Missing binding field: end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bindingFailure(plainEpoch(), EpochPayload{"", "", "", c.extra}), c.failure) << c.extra.dump();
  }
  EpochEntity running = plainEpoch();
  running.end = std::nullopt;
  const EpochPayload nullEnd{"", "", "", {{"epoch_id", "e1"}, {"start", "2024-05-01T08:30:00.000Z"}, {"end", nullptr}}};
  EXPECT_EQ(bindingFailure(running, nullEnd), "");
}

TEST_F(EpochCryptoAdapterTest, UncheckedDecryptionReturnsAPayloadOfAnotherRow) {
  EpochEntity row = sealBound(plainEpoch());
  row.id = "e2";
  const EpochPayload payload = run(adapter_.decrypt(row, key_, false));
  EXPECT_EQ(payload.extra["epoch_id"], "e1");
  EXPECT_EQ(payload.title, "ABC-12@Fix login");
}

TEST_F(EpochCryptoAdapterTest, BindingErrorPrintsItsClassName) {
  try {
    adapter_.validateBindingExtra(plainEpoch(), EpochPayload{});
    FAIL() << "passed an empty binding";
  } catch (const EpochPayloadBindingException& error) {
    EXPECT_STREQ(error.what(), "EpochPayloadBindingException(Missing binding field: epoch_id)");
    EXPECT_EQ(error.message(), "Missing binding field: epoch_id");
  }
}

TEST_F(EpochCryptoAdapterTest, DecryptionWithoutPayloadNamesTheEpoch) {
  EpochEntity entity = plainEpoch();
  try {
    run(adapter_.decrypt(entity, key_, true));
    FAIL() << "decrypted nothing";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "encryptedPayload is null for epoch e1");
  }
  entity.id = std::nullopt;
  try {
    run(adapter_.decrypt(entity, key_, false));
    FAIL() << "decrypted nothing";
  } catch (const crypto::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "encryptedPayload is null for epoch null");
  }
}

TEST_F(EpochCryptoAdapterTest, WrongKeyOrAlteredCiphertextFailsAuthentication) {
  const EpochEntity row = sealBound(plainEpoch());
  EXPECT_THROW(run(adapter_.decrypt(row, filledKey(0x43), false)), crypto::AuthenticationError);

  nlohmann::json envelope = nlohmann::json::parse(*row.encryptedPayload);
  std::string ct = envelope["ct"];
  ct[0] = ct[0] == 'A' ? 'B' : 'A';
  envelope["ct"] = ct;
  EpochEntity altered = row;
  altered.encryptedPayload = envelope.dump();
  EXPECT_THROW(run(adapter_.decrypt(altered, key_, false)), crypto::AuthenticationError);

  altered.encryptedPayload = R"({"v":2,"alg":"A256GCM","iv":"","ct":""})";
  EXPECT_THROW(run(adapter_.decrypt(altered, key_, false)), crypto::FormatError);
}

TEST(EpochPayloadJson, MissingTextsAreEmptyAndANonObjectExtraIsEmpty) {
  const EpochPayload payload = EpochPayload::fromJson(nlohmann::json::parse(R"({"v":1,"extra":[1,2],"body":null})"));
  EXPECT_EQ(payload, (EpochPayload{"", "", "", nlohmann::ordered_json::object()}));
  EXPECT_THROW(EpochPayload::fromJson(nlohmann::json::parse(R"({"title":true})")), crypto::FormatError);
  EXPECT_EQ((EpochPayload{"t", "b", "c", {{"k", 1}}}).toJson().dump(),
            R"({"v":1,"title":"t","body":"b","category":"c","extra":{"k":1}})");
}

}  // namespace
}  // namespace qv::schema
