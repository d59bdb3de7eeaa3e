#include "quillvane/services/keys/recovery_wrap_store.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/base64url.h"

namespace qv::keys {
namespace {

TEST(EnvelopeCryptographicWrapId, ReadsTheKekBlocksWrapIdFromTextOrBase64) {
  const std::string envelope =
      R"({"v":1,"alg":"A256GCM","iv":"aXY","ct":"Y3Q","kek":{"type":"recovery","wrap_id":"w-1"}})";
  const std::string encoded = crypto::b64UrlNoPad(crypto::asBytes(envelope));
  std::string padded = encoded;
  while (padded.size() % 4 != 0) padded += '=';
  struct Case {
    std::string ciphertext;
    std::optional<std::string> wrapId;
  };
  const Case cases[] = {
      {envelope, "w-1"},
      {" \n\t" + envelope, "w-1"},
      {encoded, "w-1"},
      {padded, "w-1"},
      {R"({"kek":{"wrap_id":""}})", std::nullopt},
      {R"({"kek":{"wrap_id":7}})", std::nullopt},
      {R"({"kek":"w-1"})", std::nullopt},
      {R"({"wrap_id":"w-1"})", std::nullopt},
      {"{not json", std::nullopt},
      {crypto::b64UrlNoPad(crypto::asBytes("[1,2]")), std::nullopt},
      {"%%%", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(envelopeCryptographicWrapId(c.ciphertext), c.wrapId) << c.ciphertext;
}

}  // namespace
}  // namespace qv::keys
