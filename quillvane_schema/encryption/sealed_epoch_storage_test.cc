// An Epoch sealed through the adapter and stored in `epochs`: what the file
// holds, and what a payload moved to another row gives on opening.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_schema/encryption/epoch_crypto_adapter.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using namespace std::chrono_literals;

constexpr Instant kStart = Instant::fromSeconds(1714552200);
const std::string kTitle = "ABC-12@Rework the invoice export";
const std::string kNote = "Call with Dana about the Q3 rollout";
const std::string kCategory = "Consulting";

EpochEntity toEntity(const Epoch& row) {
  EpochEntity entity;
  entity.id = row.id;
  entity.start = row.start;
  entity.end = row.end;
  entity.title = row.title;
  entity.body = row.body.value_or("");
  entity.category = row.category.value_or("");
  entity.projectKey = row.projectKey;
  entity.projectKeyCanonical = row.projectKeyCanonical;
  entity.userId = row.userId;
  entity.isEncrypted = row.isEncrypted;
  entity.encryptedPayload = row.encryptedPayload;
  entity.dekId = row.dekId;
  entity.payloadHash = row.payloadHash;
  entity.visibility = row.visibility;
  entity.workspaceId = row.workspaceId;
  entity.isBillable = row.isBillable;
  return entity;
}

std::string fileBytes(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return "";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SealedEpochStorageTest : public EntryTablesTest {
 protected:
  // Seals the plaintext Epoch bound to its row and stores it the way the
  // write path does: private texts empty, the project key in the clear.
  void storeSealed(const std::string& id, Instant start, std::optional<Instant> end) {
    EpochEntity plain;
    plain.id = id;
    plain.start = start;
    plain.end = end;
    plain.title = kTitle;
    plain.body = kNote;
    plain.category = kCategory;
    plain.userId = "u1";
    const EncryptedEpochPayload sealed =
        run(adapter_.encryptPayload(plain, adapter_.buildBindingExtra(plain), key_));

    insert(table_.insertStatement(EpochsCompanion{
        .id = id,
        .start = start,
        .end = end,
        .title = "",
        .body = std::optional<std::string>(""),
        .category = std::optional<std::string>(""),
        .projectKey = std::optional<std::string>("ABC-12"),
        .projectKeyCanonical = std::optional<std::string>("abc-12"),
        .userId = "u1",
        .isEncrypted = true,
        .encryptedPayload = std::optional<std::string>(sealed.encryptedPayload),
        .dekId = std::optional<std::string>("d1"),
        .payloadHash = std::optional<std::string>(sealed.payloadHash),
    }));
  }

  EpochEntity storedEntity(const std::string& id) {
    return toEntity(table_.map(select("SELECT * FROM epochs WHERE id = ?", {id}).at(0)));
  }

  Epochs table_;
  EpochCryptoAdapter adapter_;
  crypto::SecretKey key_ = crypto::testing::filledKey(0x5a);
};

TEST_F(SealedEpochStorageTest, StoredRowHoldsNoPrivateTextInTheClear) {
  storeSealed("e1", kStart, kStart + 2h);
  run(database_->close());

  sqlite::Connection raw = sqlite::Connection::open(file(), {sqlite::OpenOptions::Mode::readOnly});
  const sqlite::Rows rows = raw.query("SELECT * FROM epochs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"], sql::Value(std::string()));
  EXPECT_EQ(rows[0]["body"], sql::Value(std::string()));
  EXPECT_EQ(rows[0]["category"], sql::Value(std::string()));
  EXPECT_EQ(rows[0]["is_encrypted"], sql::Value(std::int64_t{1}));
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    const auto* text = std::get_if<std::string>(&rows[0].values()[i]);
    if (text == nullptr) continue;
    for (const std::string& secret : {std::string("invoice export"), kNote, kCategory}) {
      EXPECT_EQ(text->find(secret), std::string::npos) << rows[0].columns()[i] << " holds " << secret;
    }
  }
  raw.close();

  const std::string bytes = fileBytes(file()) + fileBytes(file().string() + "-wal") +
                            fileBytes(file().string() + "-journal");
  ASSERT_FALSE(bytes.empty());
  for (const std::string& secret : {std::string("invoice export"), kNote, kCategory}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "the file holds " << secret;
  }
}

TEST_F(SealedEpochStorageTest, StoredRowDecryptsWithTheBindingCheck) {
  storeSealed("e1", kStart, kStart + 2h);
  const EpochEntity stored = storedEntity("e1");
  EXPECT_TRUE(stored.isEncrypted);
  EXPECT_EQ(stored.title, "");

  const EpochPayload payload = run(adapter_.decrypt(stored, key_, true));
  EXPECT_EQ(payload.title, kTitle);
  EXPECT_EQ(payload.body, kNote);
  EXPECT_EQ(payload.category, kCategory);
}

TEST_F(SealedEpochStorageTest, PayloadMovedToAnotherRowFailsTheBindingCheck) {
  storeSealed("e1", kStart, kStart + 2h);
  storeSealed("e2", kStart + 3h, std::nullopt);
  rawWrite(
      "UPDATE epochs SET (encrypted_payload, payload_hash) = "
      "(SELECT encrypted_payload, payload_hash FROM epochs WHERE id = 'e1') WHERE id = 'e2'");

  const EpochEntity moved = storedEntity("e2");
  try {
    run(adapter_.decrypt(moved, key_, true));
    FAIL() << "a moved payload passed the binding check";
  } catch (const EpochPayloadBindingException& error) {
    EXPECT_EQ(error.message(), "Payload binding mismatch for fields: epoch_id, start, end");
    EXPECT_STREQ(error.what(),
                 "EpochPayloadBindingException(Payload binding mismatch for fields: epoch_id, start, end)");
  }
  EXPECT_EQ(run(adapter_.decrypt(moved, key_, false)).title, kTitle);
}

}  // namespace
}  // namespace qv::schema::test
