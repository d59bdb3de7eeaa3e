#include "quillvane_crypto/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct CanonicalCase {
  const char* name;
  json input;
  std::string expected;
};

class CanonicalJsonTable : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalJsonTable, WritesTheCanonicalText) {
  EXPECT_EQ(canonicalJsonStringify(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalJsonTable,
    ::testing::Values(
        CanonicalCase{"EmptyMap", json::object(), "{}"},
        CanonicalCase{"EmptyList", json{{"a", json::array()}}, "{\"a\":[]}"},
        CanonicalCase{"NestedKeysSortedListOrderKept",
                      json{{"b", 1}, {"a", json::array({true, nullptr, "x", json{{"z", 1}, {"y", 2}}})}},
                      "{\"a\":[true,null,\"x\",{\"y\":2,\"z\":1}],\"b\":1}"},
        CanonicalCase{"UpperBeforeUnderscoreBeforeLower", json{{"a", 1}, {"_", 2}, {"B", 3}},
                      "{\"B\":3,\"_\":2,\"a\":1}"},
        // U+1F600 is a surrogate pair (D83D ...), which sorts below U+E000 and
        // U+FFFD in code unit order though its UTF-8 bytes sort above them.
        CanonicalCase{"AstralKeySortsBelowPrivateUse",
                      json{{"\xEE\x80\x80", 1}, {"\xEF\xBF\xBD", 2}, {"\xF0\x9F\x98\x80", 3}},
                      "{\"\xF0\x9F\x98\x80\":3,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBD\":2}"},
        CanonicalCase{"IntegerOne", json{{"n", 1}}, "{\"n\":1}"},
        CanonicalCase{"RealOne", json{{"n", 1.0}}, "{\"n\":1.0}"},
        CanonicalCase{"NegativeInteger", json{{"n", -42}}, "{\"n\":-42}"},
        CanonicalCase{"LargestUnsigned", json{{"n", std::numeric_limits<std::uint64_t>::max()}},
                      "{\"n\":18446744073709551615}"},
        CanonicalCase{"RealBelowExponentThreshold", json{{"n", 1e20}}, "{\"n\":100000000000000000000.0}"},
        CanonicalCase{"RealAtExponentThreshold", json{{"n", 1e21}}, "{\"n\":1e+21}"},
        CanonicalCase{"RealTinyWithExponent", json{{"n", 1e-7}}, "{\"n\":1e-7}"},
        CanonicalCase{"RealSmallPlain", json{{"n", 1e-6}}, "{\"n\":0.000001}"},
        CanonicalCase{"RealFractionWithExponent", json{{"n", 1.5e-7}}, "{\"n\":1.5e-7}"},
        CanonicalCase{"RealShortestDigits", json{{"n", 0.1}}, "{\"n\":0.1}"},
        CanonicalCase{"RealNegativeFraction", json{{"n", -2.5}}, "{\"n\":-2.5}"},
        CanonicalCase{"RealNegativeZero", json{{"n", -0.0}}, "{\"n\":-0.0}"},
        CanonicalCase{"RealLargeWithDigits", json{{"n", 1.2345e22}}, "{\"n\":1.2345e+22}"},
        CanonicalCase{"RealMaximum", json{{"n", std::numeric_limits<double>::max()}},
                      "{\"n\":1.7976931348623157e+308}"},
        CanonicalCase{"RealSubnormal", json{{"n", 5e-324}}, "{\"n\":5e-324}"},
        CanonicalCase{"VerticalTabEscapedAsHex", json{{"k\x0B", "v\x0B"}}, "{\"k\\u000b\":\"v\\u000b\"}"},
        CanonicalCase{"NamedEscapes", json{{"s", "\b\t\n\f\r\"\\"}}, "{\"s\":\"\\b\\t\\n\\f\\r\\\"\\\\\"}"},
        CanonicalCase{"OtherControlsLowerHex", json{{"s", std::string("\x00\x1F", 2)}},
                      "{\"s\":\"\\u0000\\u001f\"}"},
        CanonicalCase{"SlashDeleteAndNonAsciiAsThemselves", json{{"s", "/\x7F\xC3\xA9\xE2\x80\xA8"}},
                      "{\"s\":\"/\x7F\xC3\xA9\xE2\x80\xA8\"}"}),
    [](const ::testing::TestParamInfo<CanonicalCase>& info) { return std::string(info.param.name); });

TEST(CanonicalJson, InsertionOrderNeverMatters) {
  ordered_json first;
  first["b"] = 1;
  first["a"] = ordered_json::array({true, nullptr, "t"});
  ordered_json second;
  second["a"] = ordered_json::array({true, nullptr, "t"});
  second["b"] = 1;
  EXPECT_EQ(canonicalJsonStringify(first), "{\"a\":[true,null,\"t\"],\"b\":1}");
  EXPECT_EQ(canonicalJsonUtf8(first), canonicalJsonUtf8(second));
}

TEST(CanonicalJson, UtfEightBytesAreTheTextBytes) {
  const Bytes bytes = canonicalJsonUtf8(json{{"\xC3\xA9", 1}});
  EXPECT_EQ(bytes, (Bytes{'{', '"', 0xC3, 0xA9, '"', ':', '1', '}'}));
}

TEST(CanonicalJson, RefusesNonFiniteNumbersAnywhere) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const json document{{"ok", 1}, {"deep", json::array({json{{"x", bad}}})}};
    try {
      canonicalJsonStringify(document);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), "Non-finite numbers not supported in canonical JSON");
    }
  }
}

TEST(CanonicalJson, RefusesBinaryValues) {
  const json document{{"b", json::binary({1, 2, 3})}};
  try {
    canonicalJsonStringify(document);
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Unsupported JSON value type: binary");
  }
}

TEST(CanonicalJson, RefusesMalformedUtf8) {
  EXPECT_THROW(canonicalJsonStringify(json{{"s", "\xC3"}}), FormatError);
  EXPECT_THROW(canonicalJsonStringify(json{{"\xED\xA0\x80", 1}}), FormatError);  // encoded surrogate
}

// The compact reader must give exactly the full parser's tree, or step aside.
TEST(CompactJsonReader, ReadsWhatTheFullParserReadsOrStepsAside) {
  struct Case {
    const char* name;
    std::string text;
    bool compact;  // read by the compact reader rather than handed back
  };
  const Case cases[] = {
      {"payload", R"({"body":"Walked \u00e9 through","category":null,"extra":{"end":null,"epoch_id":"e1"},"v":1})",
       false},
      {"writer's own text", canonicalJsonStringify(json{{"b", "x\x01\n\"\\y\xC3\xA9\xF0\x9F\x98\x80"},
                                                       {"a", {1, -2, true, false, nullptr, json::object()}},
                                                       {"\xF0\x9F\x98\x80", {{"n", json::array()}}},
                                                       {"\xEF\xBC\xA1", 0}}),
       true},
      {"integers", R"([0,7,-7,123456789012345678,-123456789012345678])", true},
      {"slash escape", R"(["a\/b"])", true},
      {"repeated key keeps the last", R"({"a":1,"a":2})", true},
      {"keys out of order", R"({"b":1,"a":2})", true},
      {"nineteen digits", R"([1234567890123456789])", false},
      {"minus zero", R"([-0])", false},
      {"leading zero", R"([01])", false},
      {"fraction", R"([1.5])", false},
      {"exponent", R"([1e3])", false},
      {"whitespace", R"({"a": 1})", false},
      {"unicode escape above ASCII", R"(["\u00e9"])", false},
      {"surrogate escape", R"(["\ud83d\ude00"])", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"DEL", "[\"\x7F\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<json> compact = readCompactJson(c.text);
    EXPECT_EQ(compact.has_value(), c.compact);
    if (!compact) continue;
    const json full = json::parse(c.text);
    EXPECT_EQ(*compact, full);
    // Same number kinds, not only equal values.
    EXPECT_EQ(compact->dump(), full.dump());
  }
}

TEST(CompactJsonReader, StepsAsideForEveryMalformedText) {
  const char* texts[] = {"",        "{",         "{\"a\"}",   "{\"a\":}", "[1,]",        "[1 ]",
                         "[1]x",    "\"a",       "\"\\x\"",   "tru",      "nul",         "\"\xC3\"",
                         "\"\xED\xA0\x80\"",     "\"\t\"",    "[-]",      "{\"a\":1,}",  "[\"\\u00\"]"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(readCompactJson(text).has_value());
  }
  // Deep nesting is left to the full parser, not recursed into.
  EXPECT_TRUE(readCompactJson(std::string(32, '[') + std::string(32, ']')).has_value());
  EXPECT_FALSE(readCompactJson(std::string(33, '[') + std::string(33, ']')).has_value());
}

}  // namespace
}  // namespace qv::crypto
