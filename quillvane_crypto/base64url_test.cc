#include "quillvane_crypto/base64url.h"

#include <gtest/gtest.h>

#include <optional>

#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::crypto {
namespace {

struct DecodeCase {
  std::string text;
  std::optional<Bytes> expected;  // nothing: refused
  std::string error;              // the message when refused, if fixed
};

void expectDecode(Bytes (*decode)(std::string_view), const DecodeCase& c) {
  SCOPED_TRACE("input \"" + c.text + "\"");
  if (c.expected) {
    EXPECT_EQ(decode(c.text), *c.expected);
    return;
  }
  try {
    decode(c.text);
    ADD_FAILURE() << "accepted";
  } catch (const FormatError& e) {
    if (!c.error.empty()) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(Base64UrlNoPadDecode, StrictReaderCases) {
  const std::vector<DecodeCase> cases = {
      {"QQ", Bytes{0x41}, ""},
      {"", Bytes{}, ""},
      {"QUI", Bytes{0x41, 0x42}, ""},
      {"QUJD", Bytes{0x41, 0x42, 0x43}, ""},
      {"-_8", Bytes{0xFB, 0xFF}, ""},
      {"+/8", Bytes{0xFB, 0xFF}, ""},
      {"QQ==", std::nullopt, "Invalid base64url(no pad): contains padding"},
      {"Q=Q", std::nullopt, "Invalid base64url(no pad): contains padding"},
      {"QQQQQ", std::nullopt, "Invalid base64url(no pad): bad length"},
      {"Q", std::nullopt, "Invalid base64url(no pad): bad length"},
      {"QQ Q", std::nullopt, ""},
      {"QQ\n", std::nullopt, ""},
      {"Q*Q", std::nullopt, ""},
  };
  for (const DecodeCase& c : cases) expectDecode(&base64UrlNoPadDecode, c);
}

TEST(Base64UrlDecode, UrlAlphabetReaderCases) {
  const std::vector<DecodeCase> cases = {
      {"QQ", Bytes{0x41}, ""},
      {"QQ==", Bytes{0x41}, ""},
      {"QUI", Bytes{0x41, 0x42}, ""},
      {"QUI=", Bytes{0x41, 0x42}, ""},
      {"QUJD", Bytes{0x41, 0x42, 0x43}, ""},
      {"-_8", Bytes{0xFB, 0xFF}, ""},
      {"-_8=", Bytes{0xFB, 0xFF}, ""},
      {"", Bytes{}, ""},
      // The standard alphabet is another encoding, not a spelling of this one.
      {"+_8", std::nullopt, "Invalid base64url character"},
      {"-/8", std::nullopt, "Invalid base64url character"},
      {"+/8=", std::nullopt, "Invalid base64url character"},
      {"QQ=", std::nullopt, ""},
      {"QUI==", std::nullopt, ""},
      {"Q=Q=", std::nullopt, ""},
      {"QQ===", std::nullopt, ""},
      {"QQQQQ", std::nullopt, ""},
      {"Q", std::nullopt, ""},
      {"QQ Q", std::nullopt, ""},
      {"Q!Q", std::nullopt, ""},
  };
  for (const DecodeCase& c : cases) expectDecode(&base64UrlDecode, c);
}

TEST(DecodeB64, LenientReaderCases) {
  const std::vector<DecodeCase> cases = {
      {"QQ", Bytes{0x41}, ""},
      {"QQ==", Bytes{0x41}, ""},
      {"QUI=", Bytes{0x41, 0x42}, ""},
      {"-_8", Bytes{0xFB, 0xFF}, ""},
      {"+/8=", Bytes{0xFB, 0xFF}, ""},
      {"", Bytes{}, ""},
      {"QQ=", std::nullopt, ""},
      {"Q=Q=", std::nullopt, ""},
      {"QQ===", std::nullopt, ""},
      {"QQQQQ", std::nullopt, ""},
      {"Q!Q", std::nullopt, ""},
  };
  for (const DecodeCase& c : cases) expectDecode(&decodeB64, c);
}

TEST(B64UrlNoPad, EncodesWithoutPaddingInTheUrlAlphabet) {
  EXPECT_EQ(b64UrlNoPad({}), "");
  EXPECT_EQ(b64UrlNoPad(Bytes{0x41}), "QQ");
  EXPECT_EQ(b64UrlNoPad(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(b64UrlNoPad(Bytes(32, 0)).size(), 43u);
  EXPECT_EQ(b64UrlNoPad(Bytes(12, 0)).size(), 16u);
  EXPECT_EQ(b64UrlNoPad(Bytes(16, 0)).size(), 22u);
}

TEST(B64UrlNoPad, RoundTripsEveryLengthThroughBothReaders) {
  Bytes bytes;
  for (int length = 0; length < 40; ++length) {
    const std::string text = b64UrlNoPad(bytes);
    EXPECT_EQ(base64UrlNoPadDecode(text), bytes);
    EXPECT_EQ(decodeB64(text), bytes);
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 250));
  }
}

// The "~" characters make the encoded form use "-", so the padded standard
// form below differs from it in alphabet as well as in padding.
constexpr std::string_view kEnvelope = R"({"v":1,"alg":"A256GCM","iv":"AAAA","ct":"~~~~","kek":{}})";

TEST(WrapCiphertext, EveryStoredFormReadsBackAsTheEnvelope) {
  const std::string encoded = encodeWrapCiphertext(kEnvelope);
  std::string padded_standard = encoded;
  for (char& c : padded_standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (padded_standard.size() % 4 != 0) padded_standard += '=';
  ASSERT_NE(encoded.find_first_of("-_"), std::string::npos) << "the sample should exercise the URL alphabet";

  EXPECT_EQ(keyManagerDecodeWrapCiphertext(kEnvelope), kEnvelope);
  EXPECT_EQ(keyManagerDecodeWrapCiphertext(encoded), kEnvelope);
  EXPECT_EQ(keyManagerDecodeWrapCiphertext(padded_standard), kEnvelope);
  EXPECT_EQ(keyManagerDecodeWrapCiphertext("  \n" + std::string(kEnvelope)), "  \n" + std::string(kEnvelope));
}

TEST(WrapCiphertext, UnreadableValuesComeBackUnchanged) {
  EXPECT_EQ(keyManagerDecodeWrapCiphertext("not base64!"), "not base64!");
  EXPECT_EQ(keyManagerDecodeWrapCiphertext(b64UrlNoPad(asBytes("[1,2]"))), b64UrlNoPad(asBytes("[1,2]")));
  EXPECT_EQ(keyManagerDecodeWrapCiphertext(""), "");
}

TEST(WrapCiphertext, NormalisingEncodesOnlyPlainEnvelopes) {
  const std::string encoded = encodeWrapCiphertext(kEnvelope);
  EXPECT_EQ(keyManagerNormalizeDekCiphertext(kEnvelope), encoded);
  EXPECT_EQ(keyManagerNormalizeDekCiphertext(encoded), encoded);
  EXPECT_EQ(keyManagerNormalizeDekCiphertext("opaque"), "opaque");
}

}  // namespace
}  // namespace qv::crypto
