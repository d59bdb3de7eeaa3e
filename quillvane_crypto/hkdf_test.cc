#include "quillvane_crypto/hkdf.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using testing::fromHex;
using testing::toHex;

Bytes range(int from, int to) {
  Bytes out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// RFC 5869 A.1 to A.3; the output is the first 32 bytes of the published OKM.
TEST(HkdfSha256, MatchesRfc5869Vectors) {
  struct Vector {
    const char* name;
    Bytes ikm, salt, info;
    const char* okm32;
  };
  const Vector vectors[] = {
      {"A1", Bytes(22, 0x0b), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"A2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"A3", Bytes(22, 0x0b), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(toHex(hkdfSha256(v.ikm, v.info, v.salt).bytes()), v.okm32);
  }
}

TEST(DeriveRecoveryKekV1, IsHkdfOfTheSecretWithTheLabelAsInfo) {
  const Bytes secret = fromHex("00112233445566778899");
  const Bytes salt(16, 0x5a);
  const std::string label = "quillvane:keywrap:v1:umk";
  EXPECT_EQ(deriveRecoveryKekV1(label, secret, salt), hkdfSha256(secret, asBytes(label), salt));
  EXPECT_FALSE(deriveRecoveryKekV1(label + ":u1", secret, salt) == deriveRecoveryKekV1(label, secret, salt));
}

TEST(DeriveRecoveryKekV1, MatchesTheFrozenAccessCodeVector) {
  // Computed once with an independent HKDF.
  EXPECT_EQ(toHex(deriveRecoveryKekV1("quillvane:keywrap:v1:umk", asBytes("ABCD-EFGH-IJKL"), Bytes(16, 0x5a)).bytes()),
            "dcc410f581f1ecc97038f33eec79bb1fc99aa93d4cca8a41143cf6143e0e0afe");
}

TEST(DeriveRecoveryKekV1, RefusesASaltOtherThan16Bytes) {
  try {
    deriveRecoveryKekV1("label", Bytes{1}, Bytes(15, 0));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), "salt16");
    EXPECT_EQ(e.message(), "Must be 16 bytes");
    EXPECT_EQ(e.invalidValue(), "15");
  }
}

}  // namespace
}  // namespace qv::crypto
