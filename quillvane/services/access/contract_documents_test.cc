#include "quillvane/services/access/contract_documents.h"

#include <gtest/gtest.h>

#include <string>

#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {
namespace {

std::string formatErrorOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<no FormatError>";
}

TEST(ContractDocumentsTest, DecodeObjectRefusesOtherValuesWithTheContractsMessage) {
  EXPECT_EQ(decodeObject(R"({"a":1})", "Expected a JSON object.")["a"], 1);
  for (const char* text : {"[1]", "\"text\"", "7", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatErrorOf([&] { decodeObject(text, "Expected a JSON object."); }), "Expected a JSON object.");
  }
  // Text that is no JSON keeps the reader's own wording.
  const std::string notJson = formatErrorOf([] { decodeObject("{nope", "Expected a JSON object."); });
  EXPECT_NE(notJson, "Expected a JSON object.");
  EXPECT_NE(notJson, "<no FormatError>");
}

TEST(ContractDocumentsTest, ExactKeysRefusesAMissingOrAnExtraMember) {
  const struct {
    const char* document;
    bool exact;
  } cases[] = {
      {R"({"contract":"x.v1","request_id":null})", true},  // null counts as present
      {R"({"request_id":"a","contract":"x.v1"})", true},
      {R"({"contract":"x.v1"})", false},
      {R"({"contract":"x.v1","request_id":"a","extra":1})", false},
      {R"({"contract":"x.v1","other":"a"})", false},
      {R"(["contract","request_id"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(exactKeys(Json::parse(c.document), {"contract", "request_id"}), c.exact);
  }
}

TEST(ContractDocumentsTest, BothCanonicalFormsWriteWhatTheReferenceWriterWrites) {
  const char* documents[] = {
      R"({"b":1,"a":[3,{"z":null,"y":true}],"c":"x\u0001/é"})",
      R"({"é":1,"e":2,"Z":3,"":{"\ud83d\ude00":0,"\uffff":1}})",
      R"([{"b":-12,"a":false},"s",null])",
      R"("just text")",
      R"({"n":9007199254740993,"m":-9223372036854775808})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    const Json value = Json::parse(text);
    const std::string reference = crypto::canonicalJsonStringify(value);
    EXPECT_EQ(canonicalContractJson(value), reference);
    EXPECT_EQ(canonicalRecoveryText(value), reference);
    EXPECT_EQ(canonicalContractJson(canonicalContractValue(value)), reference);
    const crypto::Bytes bytes = canonicalContractBytes(value);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), reference);
  }
}

TEST(ContractDocumentsTest, TheCanonicalValueSortsMembersByUtf16CodeUnits) {
  // U+FFFF sorts after U+1F600 in code-unit order, before it in byte order.
  const Json value = canonicalContractValue(Json::parse(R"({"\uffff":1,"\ud83d\ude00":2,"a":{"d":1,"c":2}})"));
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}));
  EXPECT_EQ(value["a"].begin().key(), "c");
}

TEST(ContractDocumentsTest, TheStrictFormRefusesRealNumbersInTheContractsWording) {
  const Json value = Json::parse(R"({"a":[1,{"b":1.5}]})");
  EXPECT_EQ(formatErrorOf([&] { canonicalPersonalDekActivationJson(value); }),
            "Unsupported activation canonical JSON value.");
  EXPECT_EQ(formatErrorOf([&] { canonicalPersonalDekActivationValue(value); }),
            "Unsupported activation canonical JSON value.");
  EXPECT_EQ(formatErrorOf([&] { canonicalPersonalAuthorityReconstructionJson(value); }),
            "Unsupported reconstruction canonical JSON value.");
  EXPECT_EQ(canonicalRecoveryText(value), R"({"a":[1,{"b":1.5}]})");
  const Json binary = Json::binary({1, 2});
  EXPECT_EQ(formatErrorOf([&] { canonicalPersonalDekActivationJson(binary); }),
            "Unsupported activation canonical JSON value.");
}

TEST(ContractDocumentsTest, TheDigestIgnoresMemberOrderWhitespaceAndItsOwnMember) {
  const Json request = Json::parse(R"({"contract":"x.v1","request_id":"r","n":[1,2]})");
  const Json reordered = Json::parse(R"( { "n" : [1, 2], "request_id":"r",  "contract":"x.v1" } )");
  Json withDigest = request;
  withDigest["request_digest"] = "anything";
  const std::string digest = contractDigest(request, "request_digest");
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_TRUE(isDigest(Json(digest)));
  EXPECT_EQ(contractDigest(reordered, "request_digest"), digest);
  EXPECT_EQ(contractDigest(withDigest, "request_digest"), digest);
  EXPECT_EQ(recoveryContractDigest(withDigest, "request_digest"), digest);
  // With no member to drop it covers the whole document.
  EXPECT_NE(contractDigest(withDigest, ""), digest);
  // The known SHA-256 of the text "{}".
  EXPECT_EQ(contractDigest(Json::parse("{}"), ""), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(ContractDocumentsTest, IdentifierDigestAndCodeForms) {
  const struct {
    Json value;
    bool uuid4, canonical, digest, code;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true, false, false},
      {"00000000-0000-0000-0000-000000000000", false, true, false, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false, false, false, false},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false, true, false, false},
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false, true, false, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false, false, false, false},
      {"0f8fad5bd9cb469fa16570867728950e", false, false, false, true},
      {std::string(64, 'a'), false, false, true, true},
      {std::string(63, 'a'), false, false, false, true},
      {std::string(64, 'A'), false, false, false, false},
      {std::string(65, 'a'), false, false, false, false},
      {"recovery_in_progress", false, false, false, true},
      {"Recovery", false, false, false, false},
      {"has space", false, false, false, false},
      {"", false, false, false, false},
      {17, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(isUuid4(c.value), c.uuid4);
    EXPECT_EQ(isCanonicalUuid(c.value), c.canonical);
    EXPECT_EQ(isDigest(c.value), c.digest);
    EXPECT_EQ(isMachineCode(c.value), c.code);
  }
  EXPECT_TRUE(isGeneration(Json(1)));
  EXPECT_FALSE(isGeneration(Json(0)));
  EXPECT_FALSE(isGeneration(Json(-3)));
  EXPECT_FALSE(isGeneration(Json(2.0)));
  EXPECT_FALSE(isGeneration(Json("2")));
}

TEST(ContractDocumentsTest, InstantsByTheStrictLenientAndPatternReaders) {
  const struct {
    const char* text;
    bool pattern, strict, lenient;
    const char* lenientReads;  // canonical text of what the lenient reader gives
  } cases[] = {
      {"2026-12-28T14:30:05.123456Z", true, true, true, "2026-12-28T14:30:05.123456Z"},
      {"2024-02-29T00:00:00.000000Z", true, true, true, "2024-02-29T00:00:00.000000Z"},
      {"2025-02-30T10:00:00.000000Z", true, false, true, "2025-03-02T10:00:00.000000Z"},
      {"2025-12-31T24:00:00.000000Z", true, false, true, "2026-01-01T00:00:00.000000Z"},
      {"2025-13-01T00:00:00.000000Z", true, false, true, "2026-01-01T00:00:00.000000Z"},
      {"2025-01-01T00:00:00.1234Z", false, false, false, nullptr},
      {"2025-01-01T00:00:00.123Z", false, false, false, nullptr},
      {"2025-01-01T00:00:00.123456+00:00", false, false, false, nullptr},
      {"2025-01-01T00:00:00.123456", false, false, false, nullptr},
      {"2025-01-01 00:00:00.123456Z", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value(c.text);
    EXPECT_EQ(matchesCanonicalTimestampPattern(value), c.pattern);
    EXPECT_EQ(isCanonicalTimestamp(value), c.strict);
    if (c.lenient) {
      EXPECT_EQ(canonicalTimestamp(parseCanonicalTimestamp(value, "bad instant")), c.lenientReads);
    } else {
      EXPECT_EQ(formatErrorOf([&] { parseCanonicalTimestamp(value, "bad instant"); }), "bad instant");
    }
  }
  EXPECT_FALSE(isCanonicalTimestamp(Json(5)));
  EXPECT_EQ(canonicalTimestamp(Instant::fromMicros(-1)), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(canonicalTimestamp(Instant::epoch()), "1970-01-01T00:00:00.000000Z");
}

TEST(ContractDocumentsTest, ByteStringsAreUnpaddedUrlBase64OfTheContractsLength) {
  const crypto::Bytes key(32, 0xfb);
  const std::string text = b64UrlNoPad(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(decodeBase64UrlField(Json(text), "bad", {32}), key);
  const struct {
    Json value;
    ByteFieldRule rule;
  } refused[] = {
      {text + "=", {32}},
      {b64UrlNoPad(crypto::Bytes(31, 1)), {32}},
      {b64UrlNoPad(crypto::Bytes(33, 1)), {32}},
      {"", {}},
      {"++//", {}},  // standard alphabet
      {"ab$d", {}},
      {"abcde", {}},  // one more than a multiple of four
      {7, {}},
      {"AB", {std::nullopt, true}},  // spare bits set: not the canonical text
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(formatErrorOf([&] { decodeBase64UrlField(c.value, "Malformed field.", c.rule); }), "Malformed field.");
  }
  // Without the canonical rule only alphabet, padding and length count.
  EXPECT_EQ(decodeBase64UrlField(Json("AB"), "bad").size(), 1u);
  EXPECT_EQ(decodeBase64UrlField(Json("AA"), "bad", {std::nullopt, true}).size(), 1u);
}

}  // namespace
}  // namespace qv::access
