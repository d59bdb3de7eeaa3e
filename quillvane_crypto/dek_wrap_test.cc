#include "quillvane_crypto/dek_wrap.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using testing::filledKey;
using testing::FixedRandom;

const SecretKey kDek = testing::keyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

// Computed once with an independent AES-GCM implementation.
constexpr std::string_view kFrozenPersonalWrap =
    R"({"v":1,"alg":"A256GCM","iv":"paWlpaWlpaWlpaWl","ct":"ao3Nem84yGQW7qn5IGuOfYKT9fZxZdoVhaDsfIinIfc4y4-3QCXgDM7mift3ocxb","kek":{"type":"device","params":{}}})";

PersonalDekAadParams personalAad(std::optional<std::string> userId = std::nullopt) {
  return {"wrap-7", "dek-7", "umk-1", std::move(userId)};
}

WorkspaceDekAadParams workspaceAad() { return {"wrap-8", "dek-8", "ws-1", "tk-1"}; }

class DekWrapTest : public ::testing::Test {
 protected:
  DekWrapTest() : dek_wrap_(random_, [this](const std::string& line) { lines_.push_back(line); }) {}

  FixedRandom random_;
  std::vector<std::string> lines_;
  DekWrap dek_wrap_;
  SecretKey umk_ = filledKey(0x44);
  SecretKey tk_ = filledKey(0x55);
};

TEST_F(DekWrapTest, PersonalWrapWithAFixedNonceIsTheFrozenEnvelope) {
  random_.push(Bytes(12, 0xa5));
  EXPECT_EQ(dek_wrap_.wrapPersonalDek(kDek, personalAad(), umk_), kFrozenPersonalWrap);
  EXPECT_EQ(dek_wrap_.unwrapPersonalDek(kFrozenPersonalWrap, personalAad(), umk_), kDek);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[DEK Wrap] Wrapping personal DEK dek-7 with UMK umk-1",
                        R"([DEK Wrap] AAD: {"v":1,"scope":"dek","wrap_id":"wrap-7","dek_id":"dek-7","domain":"personal","access_key_id":"umk-1"})",
                        "[DEK Wrap] Successfully wrapped personal DEK dek-7",
                        "[DEK Unwrap] Unwrapping personal DEK dek-7 with UMK umk-1",
                        R"([DEK Unwrap] AAD: {"v":1,"scope":"dek","wrap_id":"wrap-7","dek_id":"dek-7","domain":"personal","access_key_id":"umk-1"})",
                        "[DEK Unwrap] Successfully unwrapped personal DEK dek-7",
                    }));
}

TEST_F(DekWrapTest, UserBoundPersonalWrapsOpenOnlyWithTheSameBinding) {
  random_.push(Bytes(12, 1));
  random_.push(Bytes(12, 2));
  const std::string bound = dek_wrap_.wrapPersonalDek(kDek, personalAad("u1"), umk_);
  const std::string unbound = dek_wrap_.wrapPersonalDek(kDek, personalAad(""), umk_);
  EXPECT_EQ(dek_wrap_.unwrapPersonalDek(bound, personalAad("u1"), umk_), kDek);
  EXPECT_THROW(dek_wrap_.unwrapPersonalDek(bound, personalAad(), umk_), AuthenticationError);
  EXPECT_THROW(dek_wrap_.unwrapPersonalDek(bound, personalAad("u2"), umk_), AuthenticationError);
  // An empty user id is the unbound form.
  EXPECT_EQ(dek_wrap_.unwrapPersonalDek(unbound, personalAad(), umk_), kDek);
  EXPECT_THROW(dek_wrap_.unwrapPersonalDek(unbound, personalAad("u1"), umk_), AuthenticationError);
}

TEST_F(DekWrapTest, WorkspaceWrapFailsForAnyOtherBindingAndSaysSo) {
  random_.push(Bytes(12, 3));
  const std::string wrap = dek_wrap_.wrapWorkspaceDek(kDek, workspaceAad(), tk_);
  EXPECT_EQ(dek_wrap_.unwrapWorkspaceDek(wrap, workspaceAad(), tk_), kDek);

  std::vector<WorkspaceDekAadParams> others(4, workspaceAad());
  others[0].workspaceId = "ws-2";
  others[1].wrapId = "wrap-9";
  others[2].dekId = "dek-9";
  others[3].accessKeyId = "tk-2";
  for (const WorkspaceDekAadParams& other : others) {
    lines_.clear();
    EXPECT_THROW(dek_wrap_.unwrapWorkspaceDek(wrap, other, tk_), AuthenticationError);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().rfind("[DEK Unwrap] Failed to unwrap workspace DEK " + other.dekId + ": ", 0), 0u)
        << lines_.back();
  }
}

TEST_F(DekWrapTest, TwoWrapsOfOneDekDifferAndBothOpen) {
  random_.push(Bytes(12, 4));
  random_.push(Bytes(12, 5));
  const std::string first = dek_wrap_.wrapWorkspaceDek(kDek, workspaceAad(), tk_);
  const std::string second = dek_wrap_.wrapWorkspaceDek(kDek, workspaceAad(), tk_);
  EXPECT_NE(first, second);
  EXPECT_EQ(dek_wrap_.unwrapWorkspaceDek(first, workspaceAad(), tk_), dek_wrap_.unwrapWorkspaceDek(second, workspaceAad(), tk_));
}

TEST_F(DekWrapTest, LengthErrorsComeFirstAndNameTheKey) {
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { dek_wrap_.wrapPersonalDek(filledKey(1, 31), personalAad(), filledKey(2, 5)); },
       "Invalid DEK length: expected 32 bytes, got 31"},
      {[&] { dek_wrap_.wrapPersonalDek(kDek, personalAad(), filledKey(2, 5)); },
       "Invalid UMK length: expected 32 bytes, got 5"},
      {[&] { dek_wrap_.wrapWorkspaceDek(kDek, workspaceAad(), filledKey(2, 33)); },
       "Invalid TK length: expected 32 bytes, got 33"},
      {[&] { dek_wrap_.unwrapPersonalDek("garbage", personalAad(), filledKey(2, 0)); },
       "Invalid UMK length: expected 32 bytes, got 0"},
      {[&] { dek_wrap_.unwrapWorkspaceDek("garbage", workspaceAad(), filledKey(2, 16)); },
       "Invalid TK length: expected 32 bytes, got 16"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    try {
      c.call();
      ADD_FAILURE() << c.message;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(lines_.empty()) << "logged before the length check";
  }
}

TEST_F(DekWrapTest, UnwrappedKeyOfAnotherLengthIsRefusedAfterATraceLine) {
  // Authentic, but holding 16 bytes: only a foreign writer makes such a wrap.
  const Bytes iv(12, 6);
  const Bytes sealed = aes256GcmSeal(umk_, iv, Bytes(16, 9), canonicalJsonUtf8(personalAad().toJson()));
  const std::string wrap = KeyWrapV1Envelope{1, "A256GCM", b64UrlNoPad(iv), b64UrlNoPad(sealed),
                                               nlohmann::ordered_json::object()}
                               .toJsonString();
  try {
    dek_wrap_.unwrapPersonalDek(wrap, personalAad(), umk_);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Invalid unwrapped DEK length: expected 32 bytes, got 16");
  }
  EXPECT_EQ(lines_.back(),
            "[DEK Unwrap] Failed to unwrap personal DEK dek-7: Invalid unwrapped DEK length: expected 32 bytes, got 16");
}

TEST_F(DekWrapTest, EnvelopeErrorsPassUnchanged) {
  try {
    dek_wrap_.unwrapPersonalDek("{}", personalAad(), umk_);
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid keywrap v1 envelope");
  }
  EXPECT_EQ(lines_.back(), "[DEK Unwrap] Failed to unwrap personal DEK dek-7: Invalid keywrap v1 envelope");
}

}  // namespace
}  // namespace qv::crypto
