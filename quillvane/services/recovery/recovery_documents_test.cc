// The recovery canonical form against fixed vectors and against an
// independent writer (Node.js, run as a child), and the strict reading rules,
// the conflict-choice list and the encrypted artifact envelope.
#include "quillvane/services/recovery/recovery_documents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "base/ids/sha256.h"
#include "quillvane_crypto/errors.h"
#include "testing/spawned_program.h"

namespace qv::recovery {
namespace {

std::string formatMessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<none>";
}

// --- Golden vectors

TEST(RecoveryCanonical, GoldenTexts) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nested, list order and null kept", Json::parse(R"({"b": 1, "a": {"d": [2, 1], "c": null}})"),
       R"({"a":{"c":null,"d":[2,1]},"b":1})"},
      {"code unit order of ASCII", Json{{"a", 1}, {"B", 2}, {"_", 3}, {"Z", 4}}, R"({"B":2,"Z":4,"_":3,"a":1})"},
      // U+1F600 is D83D DE00 in UTF-16, below U+E000 and U+FFFD; byte order
      // would put it last.
      {"supplementary before U+E000..U+FFFF",
       Json{{"\xef\xbf\xbd", 1}, {"\xf0\x9f\x98\x80", 2}, {"\xee\x80\x80", 3}},
       "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":3,\"\xef\xbf\xbd\":1}"},
      {"escapes", Json("q\"b\\\b\t\n\f\r\x01\x1f"), R"("q\"b\\\b\t\n\f\r\u0001\u001f")"},
      {"slash and non-ASCII as they are", Json("/\xc3\xa9\x7f"), "\"/\xc3\xa9\x7f\""},
      {"empty object", Json::object(), "{}"},
      {"empty list", Json::array(), "[]"},
      {"negative and large integers", Json::array({-5, 0, std::int64_t{9007199254740993}}),
       "[-5,0,9007199254740993]"},
      {"words", Json::array({true, false, nullptr}), "[true,false,null]"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalRecoveryText(c.value), c.text) << c.name;
}

TEST(RecoveryCanonical, GoldenDigests) {
  EXPECT_EQ(canonicalRecoveryDigest(Json::array({"personal_resolved_envelopes.v1"})),
            sha256Hex(R"(["personal_resolved_envelopes.v1"])"));
  EXPECT_EQ(canonicalRecoveryDigest(Json::array({"personal_resolved_envelopes.v1"})),
            "af8da654038cdb434d30b3d64cb46ab11546c496fff8303378e2e4c0e8edf264");
  const Json a = Json::parse(R"({"x": 1, "y": [1, 2]})");
  const Json b = Json::parse(R"({"y": [1, 2], "x": 1})");
  EXPECT_EQ(canonicalRecoveryDigest(a), canonicalRecoveryDigest(b));
  EXPECT_NE(canonicalRecoveryDigest(Json::array({1, 2})), canonicalRecoveryDigest(Json::array({2, 1})));
  const std::string digest = canonicalRecoveryDigest(a);
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RecoveryCanonical, ANonFiniteNumberOrTextThatIsNotUtf8IsNeverWritten) {
  EXPECT_THROW(canonicalRecoveryText(Json(std::numeric_limits<double>::infinity())), crypto::FormatError);
  // A lone surrogate held as its three UTF-8-like bytes.
  EXPECT_THROW(canonicalRecoveryText(Json("\xed\xa0\x80")), crypto::FormatError);
}

// --- Differential against Node.js

// Keys and texts drawn from the characters where writers differ: controls,
// quote and backslash, "/", DEL, the line separators, two-, three- and
// four-byte characters on both sides of the surrogate range.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : random_(seed) {}

  Json document() { return value(0); }

 private:
  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "B", "_", "Z", "z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", "\b", "\f", "\r",
        "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbd", "\xef\xbf\xbf",
        "\xf0\x90\x80\x80", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "~", "key"};
    std::string out;
    const int length = pick(0, 4);
    for (int i = 0; i < length; ++i) out += pieces[static_cast<std::size_t>(pick(0, int(pieces.size()) - 1))];
    return out;
  }

  Json value(int depth) {
    const int kind = pick(0, depth >= 3 ? 4 : 6);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(0, 1) == 1;
      case 2: return std::int64_t{pick(-1000000, 1000000)} * pick(1, 9000000);
      case 3:
      case 4: return text();
      case 5: {
        Json list = Json::array();
        for (int i = pick(0, 4); i > 0; --i) list.push_back(value(depth + 1));
        return list;
      }
      default: {
        Json object = Json::object();
        for (int i = pick(0, 5); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::mt19937 random_;
};

constexpr char kNodeWriter[] = R"JS(
const fs = require('fs');
const canonical = (v) => {
  if (Array.isArray(v)) return v.map(canonical);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = canonical(v[k]);
    return out;
  }
  return v;
};
// JSON.stringify keeps integer-like keys first whatever their insertion
// order, so members are written by hand in the sorted order.
const write = (v) => {
  if (Array.isArray(v)) return '[' + v.map(write).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + write(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
};
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
fs.writeFileSync(process.argv[3], lines.map((l) => write(canonical(JSON.parse(l)))).join('\n') + '\n');
)JS";

std::string nodeProgram() {
  for (const char* candidate : {"/usr/bin/node", "/usr/bin/nodejs", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

TEST(RecoveryCanonical, GeneratedDocumentsAreWrittenAsNodeWritesThem) {
  const std::string node = nodeProgram();
  ASSERT_FALSE(node.empty()) << "nodejs is installed by scripts/install-deps";
  const auto dir = std::filesystem::temp_directory_path() / ("qv-canonical-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "writer.js";
  const auto input = dir / "input.jsonl";
  const auto output = dir / "output.jsonl";
  std::ofstream(script) << kNodeWriter;

  DocumentGenerator generator(20260401);
  std::vector<std::string> ours;
  {
    std::ofstream lines(input);
    for (int i = 0; i < 400; ++i) {
      const Json document = generator.document();
      lines << document.dump() << '\n';
      ours.push_back(canonicalRecoveryText(document));
    }
  }
  qv::testing::SpawnedProgram program({.argv = {node, script.string(), input.string(), output.string()}});
  const std::optional<int> status = program.waitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << program.output();

  std::ifstream theirs(output);
  std::string line;
  std::size_t index = 0;
  while (std::getline(theirs, line)) {
    ASSERT_LT(index, ours.size());
    EXPECT_EQ(ours[index], line) << "document " << index;
    ++index;
  }
  EXPECT_EQ(index, ours.size());
  std::filesystem::remove_all(dir);
}

// --- Reading rules

TEST(RecoveryDocuments, ReadingRulesTable) {
  using Rule = std::function<bool(const Json&)>;
  struct Case {
    const char* rule;
    Rule test;
    Json value;
    bool passes;
  };
  const Rule uuid = isRecoveryUuid;
  const Rule lowerUuid = isLowerCaseRecoveryUuid;
  const Rule digest = isRecoveryDigest;
  const Rule count = isRecoveryCount;
  const Rule text = isNonEmptyText;
  const Rule ascending = isStrictlyAscendingTexts;
  const std::vector<Case> cases = {
      {"uuid nil", uuid, "00000000-0000-0000-0000-000000000000", true},
      {"uuid all f", uuid, "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"uuid upper", uuid, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", true},
      {"uuid version 9", uuid, "6f1c2a3b-4d5e-9f60-8a7b-9c0d1e2f3a4b", false},
      {"uuid variant c", uuid, "6f1c2a3b-4d5e-4f60-ca7b-9c0d1e2f3a4b", false},
      {"uuid number", uuid, 7, false},
      {"lower uuid nil", lowerUuid, "00000000-0000-0000-0000-000000000000", true},
      {"lower uuid all f", lowerUuid, "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"lower uuid lower", lowerUuid, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true},
      {"lower uuid upper", lowerUuid, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", false},
      {"digest lower", digest, std::string(64, 'a'), true},
      {"digest upper", digest, std::string(64, 'A'), false},
      {"digest 63", digest, std::string(63, 'a'), false},
      {"count 0", count, 0, true},
      {"count int64 max", count, Json::parse("9223372036854775807"), true},
      {"count 2^63", count, Json::parse("9223372036854775808"), false},
      {"count 2^64", count, Json::parse("18446744073709551616"), false},
      {"count 2.0", count, Json::parse("2.0"), false},
      {"count 1e2", count, Json::parse("1e2"), false},
      {"count -1", count, -1, false},
      {"count text", count, "2", false},
      {"text", text, "x", true},
      {"text empty", text, "", false},
      {"text null", text, nullptr, false},
      {"ascending empty", ascending, Json::array(), true},
      {"ascending one", ascending, Json::array({"a"}), true},
      {"ascending code units", ascending, Json::array({"B", "Z", "_", "a"}), true},
      {"ascending supplementary first", ascending, Json::array({"\xf0\x9f\x98\x80", "\xee\x80\x80"}), true},
      {"ascending duplicate", ascending, Json::array({"a", "a"}), false},
      {"ascending descending", ascending, Json::array({"b", "a"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.value), c.passes) << c.rule;
  EXPECT_TRUE(areRecoveryCounts(2, 2));
  EXPECT_FALSE(areRecoveryCounts(2, 3));
  EXPECT_FALSE(areRecoveryCounts(Json::parse("2.0"), 0));
}

TEST(RecoveryDocuments, ADocumentTextWithALoneSurrogateOrBadUtf8IsMalformed) {
  const std::string message = "Malformed test document.";
  for (const std::string& text : {std::string(R"({"a":"\ud800"})"), std::string(R"({"a":"\udc00x"})"),
                                 std::string("{\"a\":\"\xed\xa0\x80\"}"), std::string("[1]"),
                                 std::string("{\"a\":"), std::string("{\"a\":\"\xff\"}")}) {
    EXPECT_EQ(formatMessageOf([&] { decodeRecoveryDocument(text, message); }), message) << text;
  }
  const Json paired = decodeRecoveryDocument(R"({"a":"\ud83d\ude00"})", message);
  EXPECT_EQ(paired["a"], "\xf0\x9f\x98\x80");
}

// --- Conflict choices

TEST(RecoveryDocuments, ConflictChoicesAreWrittenSortedAndReadStrictly) {
  const PersonalRecoveryConflictChoices choices = {{"r2", PersonalRecoveryConflictChoice::server},
                                                   {"r1", PersonalRecoveryConflictChoice::local}};
  const Json written = conflictChoiceListJson(choices);
  EXPECT_EQ(canonicalRecoveryText(written),
            R"([{"record_id":"r1","selected":"local"},{"record_id":"r2","selected":"server"}])");
  EXPECT_EQ(readConflictChoiceList(written, "bad"), choices);
  EXPECT_TRUE(readConflictChoiceList(Json::array(), "bad").empty());

  const auto element = [](Json id, Json selected) { return Json{{"record_id", id}, {"selected", selected}}; };
  const std::vector<std::pair<const char*, Json>> refused = {
      {"same record twice", Json::array({element("r1", "local"), element("r1", "server")})},
      {"descending", Json::array({element("r2", "local"), element("r1", "server")})},
      {"Local", Json::array({element("r1", "Local")})},
      {"selected number", Json::array({element("r1", 1)})},
      {"empty id", Json::array({element("", "local")})},
      {"id number", Json::array({element(1, "local")})},
      {"extra key", Json::array({Json{{"record_id", "r1"}, {"selected", "local"}, {"x", 1}}})},
      {"not an object", Json::array({"r1"})},
      {"not a list", Json::object()},
  };
  for (const auto& [name, list] : refused) {
    EXPECT_EQ(formatMessageOf([&] { readConflictChoiceList(list, "Malformed conflict choices."); }),
              "Malformed conflict choices.")
        << name;
  }
}

// --- Envelope

class FixedRandom : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = next_++;
  }

 private:
  std::uint8_t next_ = 1;
};

TEST(RecoveryDocuments, StandardBase64KeepsPaddingAndReadsOnlyTheCanonicalForm) {
  const crypto::Bytes bytes = {0xfb, 0xff, 0x00, 0x01};
  EXPECT_EQ(standardBase64(bytes), "+/8AAQ==");
  EXPECT_EQ(decodeStandardBase64("+/8AAQ==", "bad"), bytes);
  EXPECT_TRUE(decodeStandardBase64("", "bad").empty());
  for (const char* text : {"-_8AAQ==", "+/8AAQ", "+/8AAR==", "+/8A=Q==", "+/8AAQ=", "+/8A AQ="}) {
    EXPECT_EQ(formatMessageOf([&] { decodeStandardBase64(text, "bad"); }), "bad") << text;
  }
}

TEST(RecoveryDocuments, AnEnvelopeSealsTheCanonicalTextAndOpensOnlyWithItsKeyAndAssociatedData) {
  const crypto::SecretKey key(crypto::Bytes(32, 7));
  const std::string operation = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string aad = recoveryAssociatedData({"test_envelope.v1", operation, "receipt"});
  EXPECT_EQ(aad, "test_envelope.v1|" + operation + "|receipt");
  const Json document = Json{{"z", 1}, {"a", Json::array({"\xc3\xa9"})}};
  FixedRandom random;
  const SealedRecoveryArtifact sealed =
      sealRecoveryArtifact(document, key, "test_envelope.v1", operation, Json{{"kind", "x"}}, aad, random);

  EXPECT_EQ(sealed.artifactSha256, sha256Hex(sealed.fileText));
  EXPECT_EQ(sealed.plaintextManifestSha256, sha256Hex(canonicalRecoveryText(document)));
  const Json members = Json::parse(sealed.fileText);
  EXPECT_EQ(canonicalRecoveryText(members), sealed.fileText);
  EXPECT_EQ(members["algorithm"], "aes-256-gcm");
  EXPECT_EQ(members["nonce"], "AQIDBAUGBwgJCgsM");
  EXPECT_EQ(members["kind"], "x");

  const RecoveryArtifactEnvelope envelope = readRecoveryArtifactEnvelope(sealed.fileText, "bad");
  EXPECT_EQ(envelope.artifactSha256, sealed.artifactSha256);
  const crypto::SecretBytes plain = openRecoveryArtifactEnvelope(envelope, key, aad);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), canonicalRecoveryText(document));
  EXPECT_THROW(openRecoveryArtifactEnvelope(envelope, key, aad + "x"), crypto::AuthenticationError);
  EXPECT_THROW(openRecoveryArtifactEnvelope(envelope, crypto::SecretKey(crypto::Bytes(32, 8)), aad),
               crypto::AuthenticationError);

  const auto edited = [&](const std::function<void(Json&)>& edit) {
    Json copy = members;
    edit(copy);
    return canonicalRecoveryText(copy);
  };
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not canonical", members.dump(2)},
      {"algorithm", edited([](Json& e) { e["algorithm"] = "aes-128-gcm"; })},
      {"nonce length", edited([](Json& e) { e["nonce"] = "AQID"; })},
      {"mac base64url", edited([](Json& e) { e["mac"] = "____________________"; })},
      {"no ciphertext", edited([](Json& e) { e.erase("ciphertext"); })},
      {"operation number", edited([](Json& e) { e["operation_id"] = 1; })},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_EQ(formatMessageOf([&] { readRecoveryArtifactEnvelope(text, "bad"); }), "bad") << name;
  }
}

}  // namespace
}  // namespace qv::recovery
