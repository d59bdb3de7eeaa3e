#include "quillvane_schema/sync/sync_data_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/async/background.h"
#include "base/async/run.h"
#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/gzip.h"
#include "quillvane_schema/sync/hlc_base32.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_document_reader.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::schema {
namespace {

using crdt::ChangesetRow;
using crdt::Hlc;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::string_literals;

const std::string kNode = "6f0c5a0e-3b1d-4c2a-9f1e-2d7b8c9a0b1c";

// 2024-03-05T09:07:01.250Z and 2024-03-05T09:07:01.250431Z.
const Instant kWholeMillis = Instant::fromMicros(1709629621250000);
const Instant kMicros = Instant::fromMicros(1709629621250431);

ChangesetRow userRow(const Hlc& hlc) {
  return {{"id", "u1"s},        {"name", "Ada Café ☕"s}, {"weight", 1.0},
          {"count", std::int64_t{-3}}, {"note", std::monostate{}}, {"is_deleted", std::int64_t{0}},
          {"hlc", hlc},         {"node_id", hlc.nodeId()},    {"modified", hlc.toString()}};
}

std::vector<std::string> tableNames(const Changeset& changeset) {
  std::vector<std::string> names;
  for (const auto& [name, rows] : changeset) names.push_back(name);
  return names;
}

TEST(SyncDataStructureTest, SerializedDocumentReadsBackEqual) {
  Hlc first(kWholeMillis, 10, kNode);
  Hlc second(kMicros, 0, kNode);
  SyncDataStructure written(6, {{"users", {userRow(first), userRow(second)}}});
  SyncDataStructure read = SyncDataStructure::fromSerializedString(written.toSerializedString());
  EXPECT_EQ(read, written);
  const ChangesetRow& row = read.changeset()[0].second[0];
  EXPECT_EQ(std::get<Hlc>(row[6].second).toString(), "2024-03-05T09:07:01.250Z-000A-" + kNode);
  // Whole reals stay reals and integers stay integers.
  EXPECT_TRUE(std::holds_alternative<double>(row[2].second));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(row[3].second));
}

// The serialized text carries exactly the tree's JSON bytes, whatever the
// names and values hold, repeated names included.
TEST(SyncDataStructureTest, SerializedTextIsTheTreesJson) {
  const Hlc hlc(kMicros, 3, kNode);
  const std::vector<std::pair<const char*, Changeset>> cases = {
      {"empty", {}},
      {"table without rows", {{"users", {}}}},
      {"row without columns", {{"users", {ChangesetRow{}}}}},
      {"every kind", {{"users", {userRow(hlc), userRow(Hlc(kWholeMillis, 0, kNode))}}, {"epochs", {userRow(hlc)}}}},
      {"escapes", {{"t\"\\\n", {{{"q\"", "a\"b\\c\b\f\n\r\t\x01\x1f\x7f/ü😀"s}, {"", ""s}}}}}},
      {"reals",
       {{"r",
         {{{"a", 0.0}, {"b", -0.0}, {"c", 0.1}, {"d", 1e300}, {"e", -2.5e-300}, {"f", 123456789012345678.0},
           {"g", std::numeric_limits<double>::max()}, {"h", std::numeric_limits<double>::denorm_min()}}}}}},
      {"integers",
       {{"i", {{{"min", std::numeric_limits<std::int64_t>::min()}, {"max", std::numeric_limits<std::int64_t>::max()}}}}}},
      {"repeated column", {{"users", {{{"a", std::int64_t{1}}, {"b", "x"s}, {"a", std::int64_t{2}}}}}}},
      {"repeated table", {{"users", {userRow(hlc)}}, {"epochs", {}}, {"users", {{{"id", "u2"s}}}}}},
  };
  for (const auto& [name, changeset] : cases) {
    const SyncDataStructure document(6, changeset);
    EXPECT_EQ(decompressJsonString(document.toSerializedString()), document.toJson().dump()) << name;
  }
}

TEST(SyncDataStructureTest, SerializingRefusesWhatJsonCannotCarry) {
  const std::vector<ChangesetRow> rows = {
      {{"s", "\xff"s}},
      {{"r", std::numeric_limits<double>::quiet_NaN()}},
      {{"r", std::numeric_limits<double>::infinity()}},
      {{"b", sql::Blob{1, 2}}},
  };
  EXPECT_THROW(SyncDataStructure(6, {{"t", {rows[0]}}}).toSerializedString(), nlohmann::json::type_error);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_THROW(SyncDataStructure(6, {{"t", {rows[i]}}}).toSerializedString(), std::invalid_argument) << i;
  }
  // The tree is built before it is written: an unwritable value anywhere wins over bad text before it.
  EXPECT_THROW(SyncDataStructure(6, {{"t", {rows[0], rows[1]}}}).toSerializedString(), std::invalid_argument);
}

TEST(SyncDataStructureTest, LargeDocumentRoundTripsOnABackgroundThread) {
  std::vector<ChangesetRow> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back(userRow(Hlc(kMicros + Duration(i), 0, kNode)));
  SyncDataStructure written(6, {{"users", std::move(rows)}});
  auto roundTrip = [&]() -> Task<SyncDataStructure> {
    auto write = [&written] { return written.toSerializedString(); };
    std::string text = co_await runInBackground(std::move(write));
    auto read = [text = std::move(text)] { return SyncDataStructure::fromSerializedString(text); };
    co_return co_await runInBackground(std::move(read));
  };
  EXPECT_EQ(runTask(roundTrip()), written);
  auto refuse = []() -> Task<SyncDataStructure> {
    auto read = [] { return SyncDataStructure::fromSerializedString(compressJsonString("[]")); };
    co_return co_await runInBackground(std::move(read));
  };
  EXPECT_THROW(runTask(refuse()), SyncDataFormatException);
}

TEST(SyncDataStructureTest, WritesTheFixedJsonLayout) {
  Hlc clock(kWholeMillis, 0, kNode);
  SyncDataStructure written(6, {{"users", {{{"id", "u1"s}, {"size", 2.0}, {"hlc", clock}}}},
                                {"epochs", {}}});
  EXPECT_EQ(decompressJsonString(written.toSerializedString()),
            R"({"meta":{"version":6},"changeset":{"users":[{"id":"u1","size":2.0,"hlc":")" +
                clock.toString() + R"("}],"epochs":[]}})");
}

TEST(SyncDataStructureTest, EmptyChangesetRoundTrips) {
  SyncDataStructure empty(6, {});
  EXPECT_EQ(decompressJsonString(empty.toSerializedString()),
            R"({"meta":{"version":6},"changeset":{}})");
  EXPECT_TRUE(SyncDataStructure::fromSerializedString(empty.toSerializedString()).changeset().empty());
}

TEST(SyncDataStructureTest, ReadingOrdersTablesByDependency) {
  Hlc clock(kWholeMillis, 0, kNode);
  ChangesetRow row = {{"hlc", clock}};
  SyncDataStructure written(6, {{"epoch_worklog_syncs", {row}},
                                {"epochs", {row, row}},
                                {"content_keys", {}},
                                {"users", {row}}});
  Changeset read = SyncDataStructure::fromSerializedString(written.toSerializedString()).changeset();
  EXPECT_THAT(tableNames(read), ElementsAre("users", "epochs", "epoch_worklog_syncs", "content_keys"));
  EXPECT_EQ(read[1].second.size(), 2u);
}

TEST(SyncDataStructureTest, WritingRefusesValuesJsonCannotCarry) {
  EXPECT_THROW(SyncDataStructure(6, {{"t", {{{"b", sql::Blob{1}}}}}}).toSerializedString(),
               std::invalid_argument);
  EXPECT_THROW(SyncDataStructure(6, {{"t", {{{"r", std::numeric_limits<double>::infinity()}}}}})
                   .toSerializedString(),
               std::invalid_argument);
}

struct RefusedCase {
  std::string name;
  std::string json;
  std::string what;  // empty: only the type is checked
};

template <class Error>
class RefusedDocument : public ::testing::TestWithParam<RefusedCase> {
 protected:
  void expectRefused() {
    try {
      SyncDataStructure::fromSerializedString(compressJsonString(GetParam().json));
      ADD_FAILURE() << "accepted " << GetParam().json;
    } catch (const Error& e) {
      if (!GetParam().what.empty()) {
        EXPECT_EQ(std::string(e.what()), GetParam().what);
      }
    }
  }
};

using RefusedAsFormat = RefusedDocument<SyncDataFormatException>;
using RefusedAsIncompatible = RefusedDocument<SyncCompatibilityException>;

TEST_P(RefusedAsFormat, ThrowsSyncDataFormatException) { expectRefused(); }
TEST_P(RefusedAsIncompatible, ThrowsSyncCompatibilityException) { expectRefused(); }

const std::string kClock = "\"2024-03-05T09:07:01.250Z-0000-" + kNode + "\"";

std::string withRow(const std::string& row) {
  return R"({"meta":{"version":6},"changeset":{"users":[)" + row + "]}}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAsFormat,
    ::testing::Values(
        RefusedCase{"TopLevelArray", R"([{"meta":{"version":6}}])",
                    "SyncDataFormatException(Unexpected payload format.)"},
        RefusedCase{"TopLevelText", R"("text")", "SyncDataFormatException(Unexpected payload format.)"},
        RefusedCase{"ChangesetArray", R"({"meta":{"version":6},"changeset":[]})",
                    "SyncDataFormatException(Invalid changeset payload.)"},
        RefusedCase{"ChangesetMissing", R"({"meta":{"version":6}})",
                    "SyncDataFormatException(Invalid changeset payload.)"},
        RefusedCase{"TableNotAList", R"({"meta":{"version":6},"changeset":{"users":{}}})", ""},
        RefusedCase{"RowNotAnObject", withRow("[1]"), ""},
        RefusedCase{"RowWithoutClock", withRow(R"({"id":"u1"})"), ""},
        RefusedCase{"ClockNotText", withRow(R"({"hlc":12})"), ""},
        RefusedCase{"BooleanValue", withRow(R"({"hlc":)" + kClock + R"(,"flag":true})"), ""},
        RefusedCase{"ObjectValue", withRow(R"({"hlc":)" + kClock + R"(,"nested":{"a":1}})"), ""},
        RefusedCase{"ArrayValue", withRow(R"({"hlc":)" + kClock + R"(,"list":[1,2]})"), ""},
        RefusedCase{"IntegerBeyond64Bits",
                    withRow(R"({"hlc":)" + kClock + R"(,"n":18446744073709551615})"), ""},
        // A missing or non-integer version is a broken document, not a newer one.
        RefusedCase{"VersionMissing", R"({"meta":{},"changeset":{}})",
                    "SyncDataFormatException(Missing or invalid schema version in sync payload)"},
        RefusedCase{"VersionText", R"({"meta":{"version":"6"},"changeset":{}})",
                    "SyncDataFormatException(Missing or invalid schema version in sync payload)"},
        RefusedCase{"VersionReal", R"({"meta":{"version":6.0},"changeset":{}})",
                    "SyncDataFormatException(Missing or invalid schema version in sync payload)"},
        RefusedCase{"VersionObject", R"({"meta":{"version":{"n":6}},"changeset":{}})",
                    "SyncDataFormatException(Missing or invalid schema version in sync payload)"},
        RefusedCase{"RepeatedColumn", withRow(R"({"hlc":)" + kClock + R"(,"id":"a","id":"b"})"), ""},
        // A bad row after good ones still refuses the whole document.
        RefusedCase{"LateBadRow",
                    withRow(R"({"hlc":)" + kClock + R"(},{"hlc":)" + kClock + R"(,"x":false})"),
                    ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAsIncompatible,
    ::testing::Values(
        RefusedCase{"MetaMissing", R"({"changeset":{}})",
                    "SyncCompatibilityException(Missing meta section in sync payload)"},
        RefusedCase{"MetaArray", R"({"meta":[6],"changeset":{}})",
                    "SyncCompatibilityException(Missing meta section in sync payload)"},
        RefusedCase{"NewerVersion", R"({"meta":{"version":7},"changeset":{}})",
                    "SyncCompatibilityException(Schema version 7 is incompatible with 6)"},
        RefusedCase{"OlderVersion", R"({"meta":{"version":5},"changeset":{}})",
                    "SyncCompatibilityException(Schema version 5 is incompatible with 6)"},
        // The version is checked before the changeset is looked at.
        RefusedCase{"VersionBeforeChangeset", R"({"meta":{"version":-1},"changeset":[]})",
                    "SyncCompatibilityException(Schema version -1 is incompatible with 6)"}),
    [](const auto& info) { return info.param.name; });

// Our own compact spelling is read by a reader of its own, anything else by
// the full parser: every spelling of one document gives the same rows.
TEST(SyncDataStructureTest, EverySpellingOfADocumentReadsAsTheSameRows) {
  const std::string clock = "2024-03-05T09:07:01.250Z-0000-" + kNode;
  const std::string spellings[] = {
      withRow(R"({"hlc":)" + kClock +
              R"(,"id":"u/1","name":"Ada Café ☕ 😀","w":1500.0,"n":-3,"big":1234567890123456789,"z":null})"),
      " {\n \"meta\" : { \"version\" : 6 } ,\r\n\t\"changeset\" : { \"users\" : [ { \"hlc\" : " + kClock +
          R"( , "id" : "u\/1" , "name" : "\u0041da Caf\u00E9 \u2615 \ud83d\ude00" , "w" : 1.5e3 , "n" : -3 ,)" +
          R"( "big" : 1234567890123456789 , "z" : null } ] } } )",
      withRow(R"({"hlc":)" + kClock +
              R"(,"id":"u/1","name":"Ada Café ☕ 😀","w":15E2,"n":-3,"big":1234567890123456789,"z":null})"),
  };
  std::optional<Changeset> first;
  for (const std::string& json : spellings) {
    SCOPED_TRACE(json);
    const Changeset read = SyncDataStructure::fromSerializedString(compressJsonString(json)).changeset();
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].second.size(), 1u);
    const ChangesetRow& row = read[0].second[0];
    EXPECT_THAT(row, ElementsAre(Pair("hlc", crdt::ChangesetValue(Hlc::parse(clock))),
                                 Pair("id", crdt::ChangesetValue("u/1"s)),
                                 Pair("name", crdt::ChangesetValue("Ada Café ☕ 😀"s)),
                                 Pair("w", crdt::ChangesetValue(1500.0)),
                                 Pair("n", crdt::ChangesetValue(std::int64_t{-3})),
                                 Pair("big", crdt::ChangesetValue(std::int64_t{1234567890123456789})),
                                 Pair("z", crdt::ChangesetValue(std::monostate{}))));
    if (!first) first = read;
    EXPECT_EQ(read, *first);
  }
  // A document cut short or with something after it is refused either way.
  for (const std::string& json : {spellings[0].substr(0, spellings[0].size() - 1), spellings[0] + "x",
                                  spellings[0] + "{}"}) {
    EXPECT_THROW(SyncDataStructure::fromSerializedString(compressJsonString(json)), FormatException) << json;
  }
}

TEST(SyncDataStructureTest, ClockTextThatDoesNotParseFailsWithTheParsersError) {
  EXPECT_THROW(SyncDataStructure::fromSerializedString(
                   compressJsonString(withRow(R"({"hlc":"yesterday-0000-node"})"))),
               crdt::HlcFormatError);
}

TEST(SyncDataStructureTest, UndecodableTextFailsWithTheDecodersError) {
  std::string gzip = gzipCompress(R"({"meta":{"version":6},"changeset":{}})");
  for (const std::string& text :
       {"not base64!"s, base64Encode("plain bytes, no gzip"), base64Encode(gzip.substr(0, gzip.size() - 4)),
        base64Encode(gzipCompress("{\"meta\": \xff}")), compressJsonString(R"({"meta":)"),
        compressJsonString(withRow(R"({"hlc":)" + kClock + R"(,"n":1e400})"))}) {
    EXPECT_THROW(SyncDataStructure::fromSerializedString(text), FormatException) << text;
  }
}

// Reading holds neither the inflated text nor a JSON tree; what it would
// keep is bounded as it goes (the memory itself is measured in bench/).
TEST(SyncDataStructureTest, DocumentWithTooManyValuesIsRefusedWhereverTheyAre) {
  std::string zeros;
  for (std::size_t i = 0; i <= kMaxSyncDocumentValues; ++i) zeros += "0,";
  zeros += "0";
  for (const std::string& json : {R"({"meta":{"version":6,"pad":[)" + zeros + R"(]},"changeset":{}})",
                                  R"({"changeset":{"users":[)" + zeros + R"(]},"meta":{"version":6}})"}) {
    try {
      SyncDataStructure::fromSerializedString(compressJsonString(json));
      ADD_FAILURE() << "accepted";
    } catch (const SyncDataFormatException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("values"));
    }
  }
}

TEST(SyncDataStructureTest, RowWithMoreColumnsThanSqliteAllowsIsRefused) {
  std::string row = R"({"hlc":)" + kClock;
  for (std::size_t i = 0; i < kMaxSyncRowColumns; ++i) row += ",\"c" + std::to_string(i) + "\":1";
  EXPECT_THROW(SyncDataStructure::fromSerializedString(compressJsonString(withRow(row + "}"))),
               SyncDataFormatException);
}

// One text past the limit is refused, whichever reader reads it: the compact
// one, or the full parser, which a surrogate escape calls in.
TEST(SyncDataStructureTest, TextLongerThanTheLimitIsRefusedByBothReaders) {
  SyncDocumentLimits limits;
  limits.textBytes = 64 * 1024;
  const std::string longest(limits.textBytes, 'a');
  struct Case {
    const char* name;
    std::string row;
    bool accepted;
  };
  const Case cases[] = {
      {"value at the limit", R"({"hlc":)" + kClock + R"(,"note":")" + longest + "\"}", true},
      {"value past the limit", R"({"hlc":)" + kClock + R"(,"note":"a)" + longest + "\"}", false},
      {"value past the limit, full parser", R"({"hlc":)" + kClock + R"(,"note":"\ud83d\ude00)" + longest + "\"}",
       false},
      {"name past the limit", R"({"hlc":)" + kClock + R"(,"a)" + longest + R"(":1})", false},
      {"name past the limit, full parser", R"({"hlc":)" + kClock + R"(,"\ud83d\ude00)" + longest + R"(":1})",
       false},
      // Escapes make the raw text longer than what it holds.
      {"escaped text within the limit", R"({"hlc":)" + kClock + R"(,"note":")" + std::string(longest.size() * 3 / 2, '\\') + "\"}",
       true},
      {"escaped text within the limit, full parser",
       R"({"hlc":)" + kClock + R"(,"note":"\ud83d\ude00)" + std::string(longest.size() * 3 / 2, '\\') + "\"}",
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string serialized = compressJsonString(withRow(row.row));
    if (row.accepted) {
      EXPECT_EQ(countChangesets(readSyncDocument(serialized, limits).changeset()), 1u);
    } else {
      try {
        readSyncDocument(serialized, limits);
        ADD_FAILURE() << "accepted";
      } catch (const SyncDataFormatException& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("text longer than 65536 bytes"));
      }
    }
  }
  // The limit every document is read with.
  const std::string pastTheLimit = R"({"hlc":)" + kClock + R"(,"note":")" + std::string(kMaxSyncTextBytes + 1, 'a') + "\"}";
  EXPECT_THROW(SyncDataStructure::fromSerializedString(compressJsonString(withRow(pastTheLimit))),
               SyncDataFormatException);
}

// Many texts, each within its limit, are refused once the rows would take
// more than the row limit; the same rows under it are read whole.
TEST(SyncDataStructureTest, RowsPastTheirMemoryLimitAreRefused) {
  SyncDocumentLimits limits;
  limits.textBytes = 1000;
  limits.rowBytes = 64 * 1024;
  std::string rows;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) rows += ",";
    rows += R"({"hlc":)" + kClock + R"(,"id":"r)" + std::to_string(i) + R"(","note":")" + std::string(900, 'n') + "\"}";
  }
  const std::string serialized = compressJsonString(withRow(rows));
  try {
    readSyncDocument(serialized, limits);
    ADD_FAILURE() << "accepted";
  } catch (const SyncDataFormatException& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("rows would take more than 65536 bytes"));
  }
  limits.rowBytes = 1024 * 1024;
  EXPECT_EQ(countChangesets(readSyncDocument(serialized, limits).changeset()), 100u);
}

// A number of a length no reader of ours writes is refused without being
// gathered whole.
TEST(SyncDataStructureTest, EndlessNumberIsRefused) {
  SyncDocumentLimits limits;
  limits.textBytes = 1000;
  const std::string row = R"({"hlc":)" + kClock + R"(,"n":1)" + std::string(6 * limits.textBytes, '0') + "}";
  EXPECT_THROW(readSyncDocument(compressJsonString(withRow(row)), limits), SyncDataFormatException);
}

// The errors of meta and of the changeset come before those of the rows,
// whatever order the members are in.
TEST(SyncDataStructureTest, MetaIsJudgedFirstWhereverItStands) {
  const std::string badRowFirst = R"({"changeset":{"users":[1]},"meta":{"version":7}})";
  EXPECT_THROW(SyncDataStructure::fromSerializedString(compressJsonString(badRowFirst)), SyncCompatibilityException);
  const std::string goodMetaLast = R"({"changeset":{"users":[{"hlc":)" + kClock + R"(}]},"meta":{"version":6}})";
  EXPECT_EQ(countChangesets(SyncDataStructure::fromSerializedString(compressJsonString(goodMetaLast)).changeset()), 1u);
}

TEST(SyncDataStructureTest, NodeIdOfTheClockIsReadInLowerCase) {
  std::string upper = kNode;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string json = withRow(R"({"hlc":"2024-03-05T09:07:01.250Z-0000-)" + upper + R"("})");
  const SyncDataStructure read = SyncDataStructure::fromSerializedString(compressJsonString(json));
  EXPECT_EQ(std::get<Hlc>(read.changeset().front().second.front().front().second).nodeId(), kNode);
}

TEST(SyncDataStructureTest, CountsRowsOverAllTables) {
  ChangesetRow row = {{"id", "x"s}};
  EXPECT_EQ(countChangesets({{"epochs", {row, row}}, {"users", {row}}}), 3u);
  EXPECT_EQ(countChangesets({}), 0u);
}

TEST(SyncExceptionsTest, PrintAsClassNameAndMessage) {
  SyncCompatibilityException incompatible("odd layout");
  EXPECT_STREQ(incompatible.what(), "SyncCompatibilityException(odd layout)");
  EXPECT_EQ(incompatible.message(), "odd layout");
  EXPECT_STREQ(SyncDataFormatException("bad").what(), "SyncDataFormatException(bad)");
}

TEST(HlcBase32Test, ClockRoundTripsThroughBase32) {
  for (const Hlc& clock : {Hlc(kWholeMillis, 0xFFFF, kNode), Hlc(kMicros, 10, kNode),
                           Hlc::zero(kNode)}) {
    std::string encoded = encodeHlc(clock);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567="), std::string::npos);
    EXPECT_EQ(encoded.size() % 8, 0u);
    Hlc decoded = decodeHlc(encoded);
    EXPECT_EQ(decoded, clock);
    EXPECT_EQ(decoded.toString(), clock.toString());
  }
  // The name of a change file, with its padding dropped, still decodes.
  std::string encoded = encodeHlc(Hlc(kMicros, 1, kNode));
  EXPECT_EQ(decodeHlc(encoded.substr(0, encoded.find('='))), Hlc(kMicros, 1, kNode));
}

TEST(HlcBase32Test, RefusesTextThatIsNoEncodedClock) {
  EXPECT_THROW(decodeHlc(""), crdt::HlcFormatError);
  EXPECT_THROW(decodeHlc("MZXW6==="), crdt::HlcFormatError);
  EXPECT_THROW(decodeHlc(encodeHlc(Hlc::zero(kNode)) + "a"), FormatException);
}

}  // namespace
}  // namespace qv::schema
