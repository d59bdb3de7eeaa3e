// The pure halves of the candidate unlock: the strict Access Code reader, the
// same-key-bytes rule and the check of the server's selection receipt.
#include "quillvane/services/recovery/personal_recovery_candidate_unlock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

std::string codeFor(const crypto::Bytes& bytes) { return FilesystemKeyStore::formatRecoveryCode(bytes); }

crypto::Bytes counting() {
  crypto::Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

std::string compact(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

TEST(CandidateUnlock, AnAccessCodeDecodesOnlyInItsStrictForm) {
  const crypto::Bytes secret = counting();
  const std::string grouped = codeFor(secret);
  const std::string plain = compact(grouped);
  ASSERT_EQ(plain.size(), 52u);
  std::string lower = grouped;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string spaced = grouped;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');

  struct Case {
    const char* name;
    std::string text;
    std::optional<crypto::Bytes> bytes;
  };
  const std::vector<Case> cases = {
      {"plain upper case", plain, secret},
      {"grouped", grouped, secret},
      {"lower case", lower, secret},
      {"spaces and a tab", spaced + "\t", secret},
      {"all zero", std::string(52, 'A'), crypto::Bytes(32, 0)},
      {"the top bit of the last character is data", std::string(51, 'A') + "Q",
       [] {
         crypto::Bytes b(32, 0);
         b[31] = 1;
         return b;
       }()},
      {"a leftover bit set", std::string(51, 'A') + "B", std::nullopt},
      {"51 characters", plain.substr(0, 51), std::nullopt},
      {"53 characters", plain + "A", std::nullopt},
      {"a zero", "0" + plain.substr(1), std::nullopt},
      {"a one", plain.substr(0, 20) + "1" + plain.substr(21), std::nullopt},
      {"an eight", plain.substr(0, 30) + "8" + plain.substr(31), std::nullopt},
      {"a nine", plain.substr(0, 51) + "9", std::nullopt},
      {"padding", plain.substr(0, 51) + "=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<crypto::SecretKey> decoded = decodePersonalRecoveryAccessCode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(crypto::Bytes(decoded->bytes().begin(), decoded->bytes().end()), *c.bytes);
    }
  }
}

TEST(CandidateUnlock, SameKeyBytesNeedsBothKeysWhole) {
  const crypto::SecretKey key(crypto::Bytes(32, 7));
  crypto::Bytes prefix(31, 7);
  crypto::Bytes other(32, 7);
  other[31] = 8;
  EXPECT_TRUE(samePersonalCandidateKeyBytes(key, crypto::SecretKey(crypto::Bytes(32, 7))));
  EXPECT_FALSE(samePersonalCandidateKeyBytes(key, std::nullopt));
  EXPECT_FALSE(samePersonalCandidateKeyBytes(std::nullopt, std::nullopt));
  EXPECT_FALSE(samePersonalCandidateKeyBytes(key, crypto::SecretKey(prefix)));
  EXPECT_FALSE(samePersonalCandidateKeyBytes(crypto::SecretKey(prefix), key));
  EXPECT_FALSE(samePersonalCandidateKeyBytes(key, crypto::SecretKey(other)));
}

class SelectionReceipt : public ::testing::Test {
 protected:
  SelectionReceipt() {
    evidence_.selectedPendingState.operationId = "1a000000-0000-4000-8000-00000000000a";
    evidence_.selectedPendingState.candidateUmkKeyId = "a1000000-0000-4000-8000-0000000000a1";
    evidence_.selectedPendingState.candidatePersonalDekId = "a2000000-0000-4000-8000-0000000000a2";
    request_ = {{"contract", "personal_recovery_candidate_selection_request.v1"},
                {"canonical_principal_id", "alice"},
                {"expected_observation", {{"contract", "personal_recovery_observation.v1"}, {"version", std::string(64, 'v')}}},
                {"competing_set_digest", std::string(64, 's')},
                {"selected_operation_id", "1a000000-0000-4000-8000-00000000000a"},
                {"resolved_artifact_receipt", {{"record_count", 3}, {"artifact_sha256", std::string(64, 'f')}}},
                {"contribution_receipts", OJson::array({{{"operation_id", "a"}}, {{"operation_id", "b"}}})}};
    receipt_ = {{"contract", "personal_recovery_candidate_selection_receipt.v1"},
                {"receipt_id", "9e000000-0000-4000-8000-00000000009e"},
                {"request_digest", std::string(64, 'd')},
                {"canonical_principal_id", "alice"},
                {"expected_observation_version", std::string(64, 'v')},
                {"competing_set_digest", std::string(64, 's')},
                {"selected_operation_id", "1a000000-0000-4000-8000-00000000000a"},
                {"selected_candidate_umk_key_id", "a1000000-0000-4000-8000-0000000000a1"},
                {"selected_candidate_personal_dek_id", "a2000000-0000-4000-8000-0000000000a2"},
                // Members in another order: compared canonically.
                {"resolved_artifact_receipt", {{"artifact_sha256", std::string(64, 'f')}, {"record_count", 3}}},
                {"contribution_receipts", OJson::array({{{"operation_id", "a"}}, {{"operation_id", "b"}}})},
                {"selected_at", "2026-03-02T08:00:00.000000Z"}};
  }
  recovery_hold::LocalRecoveryCandidateSelectionEvidence evidence_;
  OJson request_;
  OJson receipt_;
};

TEST_F(SelectionReceipt, EveryMemberIsBoundToTheRequestAndTheEvidence) {
  struct Case {
    const char* name;
    std::function<void(OJson&)> edit;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as answered", [](OJson&) {}, true},
      {"a 13th key", [](OJson& r) { r["note"] = "x"; }, false},
      {"a missing key", [](OJson& r) { r.erase("selected_at"); }, false},
      {"a receipt id that is no UUID", [](OJson& r) { r["receipt_id"] = "receipt-1"; }, false},
      {"a selected_at that is no date", [](OJson& r) { r["selected_at"] = "yesterday"; }, false},
      {"another request digest", [](OJson& r) { r["request_digest"] = std::string(64, 'e'); }, false},
      {"another observation", [](OJson& r) { r["expected_observation_version"] = std::string(64, 'w'); }, false},
      {"another operation", [](OJson& r) { r["selected_operation_id"] = "1b000000-0000-4000-8000-00000000000b"; },
       false},
      {"another candidate DEK",
       [](OJson& r) { r["selected_candidate_personal_dek_id"] = "b2000000-0000-4000-8000-0000000000b2"; }, false},
      {"receipts in another order",
       [](OJson& r) { r["contribution_receipts"] = OJson::array({{{"operation_id", "b"}}, {{"operation_id", "a"}}}); },
       false},
      {"another artifact receipt", [](OJson& r) { r["resolved_artifact_receipt"]["record_count"] = 4; }, false},
      {"another principal", [](OJson& r) { r["canonical_principal_id"] = "mallory"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OJson receipt = receipt_;
    c.edit(receipt);
    std::string outcome = "accepted";
    try {
      validatePersonalCandidateSelectionResponse(receipt, evidence_, request_, std::string(64, 'd'));
    } catch (const PersonalRecoveryCandidateResolutionException& error) {
      outcome = error.code();
    }
    EXPECT_EQ(outcome, c.accepted ? "accepted" : kMalformedCandidateResolution);
  }
  // The evidence's selected pair binds too: a request for another operation.
  evidence_.selectedPendingState.operationId = "1b000000-0000-4000-8000-00000000000b";
  EXPECT_THROW(validatePersonalCandidateSelectionResponse(receipt_, evidence_, request_, std::string(64, 'd')),
               PersonalRecoveryCandidateResolutionException);
}

}  // namespace
}  // namespace qv::recovery
