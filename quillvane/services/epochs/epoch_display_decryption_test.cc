#include "quillvane/services/epochs/epoch_display_decryption.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/run.h"
#include "quillvane_crypto/crypto_test_support.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;
using crypto::DekResolutionResult;
using crypto::DekResolutionStatus;

constexpr Instant kStart = Instant::fromSeconds(1714552200);
constexpr int kRows = 300;  // a batch large enough to open in background chunks
constexpr char kOfflineDek[] = "dek-offline";

class Lines final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

std::string idOf(int i) {
  std::string digits = std::to_string(i);
  return "e" + std::string(3 - digits.size(), '0') + digits;
}

// Every kind of row a read meets, in a repeating pattern of 50: sealed and
// sound, a payload copied from the row before (binding mismatch), altered
// ciphertext, a data key that is offline, plaintext, a broken envelope.
class EpochDisplayDecryptionTest : public ::testing::Test {
 protected:
  EpochDisplayDecryptionTest() {
    EpochKeyResolver unused = [](EpochEntity) -> Task<std::optional<crypto::SecretKey>> { co_return std::nullopt; };
    privacy_ = std::make_shared<EpochPrivacyService>(BindingCheck::all, std::move(unused));
    for (int i = 0; i < kRows; ++i) rows_.push_back(row(i));
  }

  EpochEntity plain(int i, const std::string& title) const {
    EpochEntity epoch;
    epoch.id = idOf(i);
    epoch.start = kStart + std::chrono::hours(i);
    epoch.end = epoch.start + 30min;
    epoch.title = title;
    epoch.body = "note " + std::to_string(i);
    epoch.category = "dev";
    epoch.userId = "u1";
    return epoch;
  }

  EpochEntity sealed(const EpochEntity& epoch) const { return runTask(privacy_->encrypt("dek-1", epoch, key_)); }

  EpochEntity row(int i) const {
    const std::string title = "ABC-" + std::to_string(i % 7) + "@Task " + std::to_string(i);
    switch (i % 50) {
      case 7: {
        EpochEntity moved = sealed(plain(i, title));
        const EpochEntity before = sealed(plain(i - 1, title));
        moved.encryptedPayload = before.encryptedPayload;
        moved.payloadHash = before.payloadHash;
        return moved;
      }
      case 13: {
        EpochEntity altered = sealed(plain(i, title));
        const std::size_t at = altered.encryptedPayload->find("\"ct\":\"") + 6;
        (*altered.encryptedPayload)[at] = (*altered.encryptedPayload)[at] == 'A' ? 'B' : 'A';
        return altered;
      }
      case 21: {
        EpochEntity offline = sealed(plain(i, title));
        offline.dekId = kOfflineDek;
        return offline;
      }
      case 33:
        return plain(i, title);
      case 41: {
        EpochEntity broken = sealed(plain(i, title));
        broken.encryptedPayload = "{\"v\":1,";
        return broken;
      }
      default:
        return sealed(plain(i, title));
    }
  }

  std::unique_ptr<EpochDisplayDecryption> display() {
    auto made = std::make_unique<EpochDisplayDecryption>(nullptr, privacy_, log_);
    made->setPresentationResolverForTesting([this](EpochEntity epoch) -> Task<DekResolutionResult> {
      ++resolutions_;
      if (epoch.dekId == kOfflineDek) co_return DekResolutionResult::failure(DekResolutionStatus::sourceUnavailable);
      co_return DekResolutionResult::ok(key_, "dek-1");
    });
    return made;
  }

  // Each row shown on its own, as a read of one row shows it.
  std::vector<EpochEntity> shownAlone(const std::vector<EpochEntity>& rows) {
    std::vector<EpochEntity> shown;
    for (const EpochEntity& epoch : rows) {
      std::vector<EpochEntity> one = runTask(display()->decryptEpochs({epoch}));
      shown.push_back(std::move(one.front()));
    }
    return shown;
  }

  std::vector<std::string> decryptTraces() const {
    std::vector<std::string> traces;
    for (const std::string& line : sink_->lines) {
      if (line.find("[EPOCH_BLOC][DECRYPT]") != std::string::npos) traces.push_back(line);
    }
    return traces;
  }

  crypto::SecretKey key_ = crypto::testing::filledKey(7);
  std::shared_ptr<EpochPrivacyService> privacy_;
  std::shared_ptr<Lines> sink_ = std::make_shared<Lines>();
  std::shared_ptr<AppLogger> log_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<EpochEntity> rows_;
  int resolutions_ = 0;
};

TEST_F(EpochDisplayDecryptionTest, LargeBatchShowsEveryRowAsItShowsAlone) {
  const std::vector<EpochEntity> expected = shownAlone(rows_);
  auto batch = display();
  sink_->lines.clear();
  resolutions_ = 0;

  const std::vector<EpochEntity> shown = runTask(batch->decryptEpochs(rows_));

  EXPECT_EQ(shown, expected);
  EXPECT_EQ(resolutions_, 2);  // once per data key
  EXPECT_EQ(shown[1].title, "ABC-1@Task 1");
  for (int i : {7, 13, 21, 41}) EXPECT_EQ(shown[i].title, kProtectedEntryTitle) << i;
}

TEST_F(EpochDisplayDecryptionTest, LargeBatchRecordsOutcomesInRowOrder) {
  auto batch = display();

  runTask(batch->decryptEpochs(rows_));

  const std::vector<std::string> expected = {
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_OK_BINDING_OK dek_id=dek-1 visibility=private count=270 "
      "first_id=e000 last_id=e299",
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_OK_BINDING_MISMATCH dek_id=dek-1 visibility=private count=6 "
      "first_id=e007 last_id=e257",
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_FAIL_CRYPTO_INVALID dek_id=dek-1 visibility=private count=12 "
      "first_id=e013 last_id=e291",
      "[EPOCH_BLOC][DECRYPT] outcome=DECRYPT_SKIPPED_OFFLINE_PREAUTH dek_id=dek-offline visibility=private count=6 "
      "first_id=e021 last_id=e271",
  };
  EXPECT_EQ(decryptTraces(), expected);
  const std::map<int, DecryptOutcomeState> outcomes = {
      {0, DecryptOutcomeState::decryptOkBindingOk},         {7, DecryptOutcomeState::decryptOkBindingMismatch},
      {13, DecryptOutcomeState::decryptFailCryptoInvalid},  {21, DecryptOutcomeState::decryptSkippedOfflinePreauth},
      {41, DecryptOutcomeState::decryptFailCryptoInvalid},  {299, DecryptOutcomeState::decryptOkBindingOk},
  };
  for (const auto& [i, outcome] : outcomes) EXPECT_EQ(batch->decryptOutcomes().at(idOf(i)), outcome) << i;
  EXPECT_FALSE(batch->decryptOutcomes().contains(idOf(33)));
  EXPECT_EQ(batch->successfulDecrypts().size(), 270u);
  EXPECT_FALSE(batch->successfulDecrypts().contains(idOf(7)));
}

TEST_F(EpochDisplayDecryptionTest, LargeBatchOpensOnlyRowsWhoseCiphertextChanged) {
  auto batch = display();
  runTask(batch->decryptEpochs(rows_));
  std::vector<EpochEntity> changed = rows_;
  for (int i : {2, 150, 298}) changed[i] = sealed(plain(i, "Renamed " + std::to_string(i)));
  const std::vector<EpochEntity> expected = shownAlone(changed);
  resolutions_ = 0;

  const std::vector<EpochEntity> shown = runTask(batch->decryptEpochs(changed));

  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown[150].title, "Renamed 150");
  // The offline rows ask again; the changed rows once for their key.
  EXPECT_EQ(resolutions_, 2);
}

TEST_F(EpochDisplayDecryptionTest, LargeBatchForgetsRowsNoLongerRead) {
  auto batch = display();
  runTask(batch->decryptEpochs(rows_));
  const std::vector<EpochEntity> later(rows_.begin() + 10, rows_.end());

  runTask(batch->decryptEpochs(later));

  EXPECT_FALSE(batch->decryptOutcomes().contains(idOf(0)));
  EXPECT_FALSE(batch->successfulDecrypts().contains(idOf(9)));
  EXPECT_TRUE(batch->successfulDecrypts().contains(idOf(10)));
  EXPECT_EQ(batch->successfulDecrypts().size(), 261u);
}

TEST_F(EpochDisplayDecryptionTest, BatchWithARepeatedIdShowsTheRepeatAsItsFirstOpening) {
  // Row by row, the second row of an id finds the first one's opening.
  std::vector<EpochEntity> rows = rows_;
  EpochEntity repeat = rows[0];
  repeat.isBillable = true;
  rows.push_back(repeat);
  auto batch = display();

  const std::vector<EpochEntity> shown = runTask(batch->decryptEpochs(rows));

  ASSERT_EQ(shown.size(), rows.size());
  EXPECT_EQ(shown.back(), shown.front());
}

}  // namespace
}  // namespace qv::epochs
