#include "crdt/store/hlc_collation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/hlc.h"
#include "sql/sqlite/connection.h"

namespace qv::crdt {
namespace {

const std::string kNode = "6f1c2a9e-0b7d-4c3e-8a5f-9d2e4b6c8a10";

struct OrderCase {
  std::string name;
  std::string earlier;
  std::string later;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

// Pairs in clock order; the first rows are the ones whose text order is the
// other way round.
const std::vector<OrderCase> kOrderCases = {
    {"ZeroMicrosBeforeMicrosInSameMilli", "2024-03-05T09:07:01.250Z-0000-" + kNode,
     "2024-03-05T09:07:01.250431Z-0000-" + kNode},
    {"ZeroMicrosWithHighCounterBeforeOneMicro", "2024-03-05T09:07:01.250Z-FFFF-" + kNode,
     "2024-03-05T09:07:01.250001Z-0000-" + kNode},
    {"ZeroMicrosBeforeMicrosAtEndOfSecond", "2024-03-05T09:07:01.999Z-0001-" + kNode,
     "2024-03-05T09:07:01.999999Z-0000-" + kNode},
    {"LaterMilliWinsOverMicros", "2024-03-05T09:07:01.250999Z-0000-" + kNode,
     "2024-03-05T09:07:01.251Z-0000-" + kNode},
    {"CounterDecidesAtSameInstant", "2024-03-05T09:07:01.250431Z-0009-" + kNode,
     "2024-03-05T09:07:01.250431Z-000A-" + kNode},
    {"NodeIdDecidesAtSameInstantAndCounter", "2024-03-05T09:07:01.250Z-0001-aaaa",
     "2024-03-05T09:07:01.250Z-0001-bbbb"},
    {"OffsetFormReadInUtc", "2024-03-05T10:07:01.250+02:00-0000-" + kNode,
     "2024-03-05T09:07:01.250Z-0000-" + kNode},
};

class HlcTextOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HlcTextOrderTest, ComparesInClockOrder) {
  const OrderCase& c = GetParam();
  EXPECT_LT(compareHlcTexts(c.earlier, c.later), 0);
  EXPECT_GT(compareHlcTexts(c.later, c.earlier), 0);
  EXPECT_EQ(compareHlcTexts(c.later, c.later), 0);
}

TEST_P(HlcTextOrderTest, AgreesWithParsedClockValues) {
  const OrderCase& c = GetParam();
  EXPECT_LT(Hlc::parse(c.earlier), Hlc::parse(c.later));
}

TEST_P(HlcTextOrderTest, SqlComparisonsUseTheCollation) {
  const OrderCase& c = GetParam();
  sqlite::Connection connection = sqlite::Connection::openInMemory();
  registerHlcCollation(connection);
  connection.execute("CREATE TABLE t (modified TEXT)");
  connection.execute("INSERT INTO t VALUES (?1), (?2)", {c.later, c.earlier});

  auto newest = connection.queryOne("SELECT max(modified COLLATE hlc_order) FROM t");
  EXPECT_EQ(std::get<std::string>((*newest)[0]), c.later);
  auto after = connection.query("SELECT modified FROM t WHERE modified COLLATE hlc_order > ?1", {c.earlier});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<std::string>(after[0][0]), c.later);
}

INSTANTIATE_TEST_SUITE_P(Cases, HlcTextOrderTest, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return info.param.name; });

TEST(HlcTextOrder, SameValueWrittenTwoWaysIsEqual) {
  EXPECT_EQ(compareHlcTexts("2024-03-05T09:07:01.250Z-000A-" + kNode, "2024-03-05T09:07:01.250000Z-000a-" + kNode),
            0);
}

TEST(HlcTextOrder, TextsThatAreNoClockValuesSortFirstAndByBytes) {
  EXPECT_LT(compareHlcTexts("garbage", "1970-01-01T00:00:00.000Z-0000-" + kNode), 0);
  EXPECT_GT(compareHlcTexts("1970-01-01T00:00:00.000Z-0000-" + kNode, "zzz"), 0);
  EXPECT_LT(compareHlcTexts("", "a"), 0);
  EXPECT_LT(compareHlcTexts("2024-03-05T09:07:01.250Z", "2024-03-05T09:07:01.250Z-"), 0);
  EXPECT_EQ(compareHlcTexts("x", "x"), 0);
}

}  // namespace
}  // namespace qv::crdt
