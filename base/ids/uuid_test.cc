#include "base/ids/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

struct V5Case {
  const char* name_space;
  const char* name;
  const char* expected;
};

class UuidV5KnownAnswer : public testing::TestWithParam<V5Case> {};

TEST_P(UuidV5KnownAnswer, MatchesReferenceValue) {
  EXPECT_EQ(uuidV5(GetParam().name_space, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, UuidV5KnownAnswer,
    testing::Values(
        // RFC 9562 appendix A.4.
        V5Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com",
               "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        V5Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org",
               "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        V5Case{"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.com/a",
               "6639460f-3425-5329-8097-a58f06127860"},
        V5Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        // The name is hashed as its UTF-8 bytes.
        V5Case{"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "\xc3\xbcmlaut",
               "2bde39e8-a3c8-521f-b2bd-ffc6f63bb9f6"},
        // An upper-case name space is the same name space.
        V5Case{"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "www.example.com",
               "2ed6657d-e927-568b-95e1-2665a8aea6a2"}));

TEST(Uuid, NamespaceConstantsAreTheStandardOnes) {
  EXPECT_EQ(Uuid::namespaceDns().toString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::namespaceUrl().toString(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(Uuid::v5(Uuid::namespaceOid(), "1.2.3").toString(),
            "42d5e23b-3a02-5135-85c6-52d1102f1f00");
  EXPECT_EQ(Uuid::v5(Uuid::namespaceX500(), "cn=x").toString(),
            "a951fb6d-5aab-5a72-8e2e-9aa8df8d1f8f");
}

TEST(Uuid, GeneratedV4IsCanonicalLowerCaseWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = generateUuidV4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(isUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// A batch is drawn in one request from the random source: every id in it
// is a distinct version 4 id, also past the first request's bytes.
TEST(Uuid, BatchOfV4sAreAllDistinctVersionFourIds) {
  const std::vector<Uuid> batch = Uuid::generateV4s(5000);
  ASSERT_EQ(batch.size(), 5000u);
  std::set<std::string> seen;
  for (const Uuid& id : batch) {
    EXPECT_TRUE(isUuidV4(id.toString())) << id.toString();
    seen.insert(id.toString());
  }
  EXPECT_EQ(seen.size(), batch.size());
  EXPECT_TRUE(Uuid::generateV4s(0).empty());
}

TEST(Uuid, ParseRoundTripsAndLowerCasesText) {
  Uuid uuid = Uuid::parse("2ED6657D-E927-568B-95E1-2665A8AEA6A2");
  EXPECT_EQ(uuid.toString(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(uuid.toHex(), "2ed6657de927568b95e12665a8aea6a2");
  EXPECT_EQ(uuid.version(), 5);
  EXPECT_EQ(Uuid::parse(uuid.toString()), uuid);
}

TEST(Uuid, ParseRejectsMalformedText) {
  for (const char* text : {"", "2ed6657de927568b95e12665a8aea6a2", "2ed6657d-e927-568b-95e1-2665a8aea6a",
                           "2ed6657d-e927-568b-95e1-2665a8aea6a2-", "2ed6657d_e927-568b-95e1-2665a8aea6a2",
                           "2ed6657d-e927-568b-95e1-2665a8aea6ag", "{2ed6657d-e927-568b-95e1-2665a8aea6}"}) {
    EXPECT_THROW(Uuid::parse(text), InvalidUuidError) << text;
  }
}

struct ValidityCase {
  const char* text;
  bool is_uuid;
  bool is_v4;
};

class UuidValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(UuidValidity, ClassifiesText) {
  EXPECT_EQ(isUuid(GetParam().text), GetParam().is_uuid);
  EXPECT_EQ(isUuidV4(GetParam().text), GetParam().is_v4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UuidValidity,
    testing::Values(ValidityCase{"9b2f5c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b", true, true},
                    ValidityCase{"9B2F5C1E-3A4D-4E5F-BA9B-0C1D2E3F4A5B", true, true},
                    ValidityCase{"2ed6657d-e927-568b-95e1-2665a8aea6a2", true, false},
                    ValidityCase{"9b2f5c1e-3a4d-1e5f-8a9b-0c1d2e3f4a5b", true, false},
                    ValidityCase{"9b2f5c1e-3a4d-8e5f-8a9b-0c1d2e3f4a5b", true, false},
                    ValidityCase{"9b2f5c1e-3a4d-9e5f-8a9b-0c1d2e3f4a5b", false, false},
                    ValidityCase{"9b2f5c1e-3a4d-4e5f-7a9b-0c1d2e3f4a5b", false, false},
                    ValidityCase{"9b2f5c1e-3a4d-4e5f-ca9b-0c1d2e3f4a5b", false, false},
                    ValidityCase{"00000000-0000-0000-0000-000000000000", true, false},
                    ValidityCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", true, false},
                    ValidityCase{"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true, false},
                    ValidityCase{"9b2f5c1e3a4d4e5f8a9b0c1d2e3f4a5b", false, false},
                    ValidityCase{" 9b2f5c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b", false, false},
                    ValidityCase{"9b2f5c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5z", false, false}));

}  // namespace
}  // namespace qv
