#include "crdt/hlc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async/virtual_scheduler.h"
#include "base/ids/uuid.h"
#include "base/time/iso8601.h"
#include "crdt/crdt_errors.h"

namespace qv::crdt {
namespace {

using namespace std::chrono_literals;

// 2024-03-05T09:07:01.250Z
constexpr Instant kT = Instant::fromMillis(1709629621250);
const std::string kNode = "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22";

struct TextCase {
  friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Hlc hlc;
  std::string text;
};

class HlcTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(HlcTextTest, WritesTextFormAndReadsItBack) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.hlc.toString(), c.text);
  EXPECT_EQ(c.hlc.toJson(), c.text);
  const Hlc parsed = Hlc::parse(c.text);
  EXPECT_EQ(parsed, c.hlc);
  EXPECT_EQ(parsed.time(), c.hlc.time());
  EXPECT_EQ(parsed.counter(), c.hlc.counter());
  EXPECT_EQ(parsed.nodeId(), c.hlc.nodeId());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HlcTextTest,
    ::testing::Values(
        TextCase{"Zero", Hlc::zero("n"), "1970-01-01T00:00:00.000Z-0000-n"},
        TextCase{"WholeMillisecondHasThreeDigits", Hlc(kT, 10, "n"), "2024-03-05T09:07:01.250Z-000A-n"},
        TextCase{"MicrosecondsHaveSixDigits", Hlc(kT + 431us, 0, "n"),
                 "2024-03-05T09:07:01.250431Z-0000-n"},
        TextCase{"OneMicrosecond", Hlc(kT + 1us, 0, "n"), "2024-03-05T09:07:01.250001Z-0000-n"},
        TextCase{"MaximumCounter", Hlc(kT, 0xFFFF, "n"), "2024-03-05T09:07:01.250Z-FFFF-n"},
        TextCase{"UuidNodeIdWithFourDashes", Hlc(kT, 1, kNode),
                 "2024-03-05T09:07:01.250Z-0001-" + kNode},
        TextCase{"EmptyNodeId", Hlc(kT, 2, ""), "2024-03-05T09:07:01.250Z-0002-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HlcTest, ParseConvertsZoneOffsetsToUtc) {
  const Hlc hlc = Hlc::parse("2024-03-05T10:07:01.250+01:00-000a-n");
  EXPECT_EQ(hlc.time(), kT);
  EXPECT_EQ(hlc.counter(), 10u);
  EXPECT_EQ(hlc.toString(), "2024-03-05T09:07:01.250Z-000A-n");
}

TEST(HlcTest, ParseReadsTimeWithoutDesignatorAsLocalTime) {
  EXPECT_EQ(Hlc::parse("2024-03-05T09:07:01.250-0000-n").time(), parseIso8601("2024-03-05T09:07:01.250"));
  EXPECT_EQ(Hlc::parse("2024-03-05T09:07:01.250Z-0000-n").time(), kT);
}

TEST(HlcTest, ParseReadsTheNodeIdInLowerCase) {
  const Hlc hlc = Hlc::parse("2024-03-05T09:07:01.250Z-000A-2B9E5D8C-6a43-4F1E-9D7B-0C8A1E3F5B22");
  EXPECT_EQ(hlc.nodeId(), "2b9e5d8c-6a43-4f1e-9d7b-0c8a1e3f5b22");
  EXPECT_EQ(hlc, Hlc::parse(hlc.toString()));
}

TEST(HlcTest, ParseAcceptsTimeWithoutFraction) {
  EXPECT_EQ(Hlc::parse("2024-03-05T09:07:01Z-0000-n").time(), kT - 250ms);
}

TEST(HlcTest, ParseRefusesTextNotOfTheForm) {
  const std::vector<std::string> bad = {
      "",
      "no colon at all",
      "2024-03-05T09:07:01.250Z",              // nothing after the time
      "2024-03-05T09:07:01.250Z-000A",         // no node id separator
      "2024-03-05T09:07:01.250Z--n",           // empty counter
      "2024-03-05T09:07:01.250Z-00G0-n",       // counter not hexadecimal
      "2024-03-05T09:07:01.250Z-+00A-n",       // sign before the counter
      "2024-03-05T09:07:01.250Z-10000-n",      // counter above FFFF
      "2024-13-05T09:07:01.250Z-0000-n",       // month 13
      "2024-03-05 09:07:01.250Z-0000-n",       // blank instead of T
      "2024-03-05T09:07:01.25Z-0000-n",        // two fraction digits
      "2024-03-05T09:07:01.2504Z-0000-n",      // four fraction digits
      "x2024-03-05T09:07:01.250Z-0000-n",      // leading garbage
  };
  for (const std::string& text : bad) {
    EXPECT_THROW(Hlc::parse(text), HlcFormatError) << text;
  }
}

TEST(HlcTest, ConstructorRefusesCounterAboveMaximum) {
  EXPECT_THROW(Hlc(kT, 0x10000, "n"), std::invalid_argument);
}

struct OrderCase {
  friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Hlc earlier;
  Hlc later;
};

class HlcOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HlcOrderTest, OrdersByTimeThenCounterThenNodeId) {
  const OrderCase& c = GetParam();
  EXPECT_LT(c.earlier.compareTo(c.later), 0);
  EXPECT_GT(c.later.compareTo(c.earlier), 0);
  EXPECT_TRUE(c.later > c.earlier);
  EXPECT_FALSE(c.earlier > c.later);
  EXPECT_NE(c.earlier, c.later);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, HlcOrderTest,
    ::testing::Values(
        // As text the three-digit form sorts after the six-digit one.
        OrderCase{"ZeroMicrosecondsBeforeLaterMicrosecondsInSameMillisecond", Hlc(kT, 5, "n"),
                  Hlc(kT + 431us, 0, "n")},
        OrderCase{"OneMicrosecondApart", Hlc(kT + 1us, 9, "z"), Hlc(kT + 2us, 0, "a")},
        OrderCase{"CounterDecidesAtSameInstant", Hlc(kT, 9, "z"), Hlc(kT, 10, "a")},
        OrderCase{"NodeIdDecidesAtSameInstantAndCounter", Hlc(kT, 3, "a"), Hlc(kT, 3, "b")},
        // U+1F600 is a surrogate pair in UTF-16 and sorts before U+FF61, unlike in UTF-8 bytes.
        OrderCase{"NodeIdInCodeUnitOrder", Hlc(kT, 3, "\xF0\x9F\x98\x80"), Hlc(kT, 3, "\xEF\xBD\xA1")},
        OrderCase{"ZeroBeforeEverything", Hlc::zero("z"), Hlc(Instant::fromMicros(1), 0, "a")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HlcTest, EqualValuesCompareEqualAndHashAlike) {
  const Hlc a(kT + 7us, 4, kNode);
  const Hlc b = Hlc::parse(a.toString());
  EXPECT_EQ(a.compareTo(b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Hlc>()(a), std::hash<Hlc>()(b));
  std::unordered_set<Hlc> set{a};
  EXPECT_TRUE(set.contains(b));
}

TEST(HlcTest, ApplyKeepsTimeAndCounterWithOtherNode) {
  const Hlc hlc = Hlc(kT, 7, "a").apply("b");
  EXPECT_EQ(hlc, Hlc(kT, 7, "b"));
}

struct IncrementCase {
  friend void PrintTo(const IncrementCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Duration clockAheadOfWall;  // the value's time minus the wall clock
  std::uint32_t counter;
  Duration expectedTimeFromWall;
  std::uint32_t expectedCounter;
};

class HlcIncrementTest : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(HlcIncrementTest, AdvancesAgainstWallClock) {
  const IncrementCase& c = GetParam();
  FakeClock wall(kT);
  const Hlc next = Hlc(kT + c.clockAheadOfWall, c.counter, "n").increment(wall);
  EXPECT_EQ(next.time(), kT + c.expectedTimeFromWall);
  EXPECT_EQ(next.counter(), c.expectedCounter);
  EXPECT_EQ(next.nodeId(), "n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HlcIncrementTest,
    ::testing::Values(
        IncrementCase{"PastValueTakesWallClockAndCounterZero", -5s, 42, 0us, 0},
        IncrementCase{"OneMicrosecondBehindTakesWallClock", -1us, 0xFFFF, 0us, 0},
        IncrementCase{"SameInstantCountsUp", 0us, 3, 0us, 4},
        IncrementCase{"TenSecondsAheadCountsUp", 10s, 3, 10s, 4},
        IncrementCase{"ExactlyMaximumDriftStillSucceeds", 60s, 0, 60s, 1},
        IncrementCase{"CounterReachesMaximum", 1s, 0xFFFE, 1s, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HlcTest, IncrementBeyondMaximumDriftFails) {
  FakeClock wall(kT);
  try {
    Hlc(kT + 60s + 1500us, 0, "n").increment(wall);
    FAIL() << "expected ClockDriftException";
  } catch (const ClockDriftException& e) {
    EXPECT_EQ(e.drift(), 60s + 1500us);
    EXPECT_STREQ(e.what(), "Clock drift of 60001 ms exceeds maximum (0:01:00.000000)");
  }
}

TEST(HlcTest, IncrementOverflowFailsWithNextCounter) {
  FakeClock wall(kT);
  try {
    Hlc(kT + 1s, 0xFFFF, "n").increment(wall);
    FAIL() << "expected OverflowException";
  } catch (const OverflowException& e) {
    EXPECT_EQ(e.counter(), 65536u);
    EXPECT_STREQ(e.what(), "Timestamp counter overflow: 65536");
  }
}

TEST(HlcTest, DriftIsCheckedBeforeOverflow) {
  FakeClock wall(kT);
  EXPECT_THROW(Hlc(kT + 61s, 0xFFFF, "n").increment(wall), ClockDriftException);
}

TEST(HlcTest, WallClockSetBackBlocksEventsUntilItCatchesUp) {
  VirtualScheduler scheduler(kT);
  const Hlc stamped = Hlc::zero("n").increment(scheduler.clock());
  scheduler.clock().shift(-2min);
  EXPECT_THROW(stamped.increment(scheduler.clock()), ClockDriftException);
  scheduler.advance(61s);
  const Hlc next = stamped.increment(scheduler.clock());
  EXPECT_EQ(next.time(), stamped.time());
  EXPECT_EQ(next.counter(), 1u);
  scheduler.advance(60s);
  EXPECT_EQ(next.increment(scheduler.clock()).time(), scheduler.clock().now());
}

struct MergeCase {
  friend void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  Hlc local;
  Hlc remote;
  bool keepsLocal;
};

class HlcMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(HlcMergeTest, TakesNewerRemoteValuesOnly) {
  const MergeCase& c = GetParam();
  FakeClock wall(kT);
  const Hlc merged = c.local.merge(c.remote, wall);
  if (c.keepsLocal) {
    EXPECT_EQ(merged, c.local);
  } else {
    EXPECT_EQ(merged.time(), c.remote.time());
    EXPECT_EQ(merged.counter(), c.remote.counter());
    EXPECT_EQ(merged.nodeId(), c.local.nodeId());
    EXPECT_EQ(merged, c.remote.apply(c.local.nodeId()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HlcMergeTest,
    ::testing::Values(
        MergeCase{"OlderRemoteKeepsLocal", Hlc(kT, 0, "local"), Hlc(kT - 1us, 9, "remote"), true},
        MergeCase{"OlderRemoteOfOwnNodeKeepsLocal", Hlc(kT, 0, "local"), Hlc(kT - 1s, 0, "local"), true},
        MergeCase{"SameInstantLowerCounterKeepsLocal", Hlc(kT, 5, "local"), Hlc(kT, 4, "remote"), true},
        MergeCase{"SameInstantEqualCounterKeepsLocal", Hlc(kT, 5, "local"), Hlc(kT, 5, "remote"), true},
        MergeCase{"SameValueOfOwnNodeKeepsLocal", Hlc(kT, 5, "local"), Hlc(kT, 5, "local"), true},
        MergeCase{"SameInstantHigherCounterTakesRemote", Hlc(kT, 5, "local"), Hlc(kT, 6, "remote"), false},
        MergeCase{"RemoteAheadTakesRemote", Hlc(kT - 10s, 0, "local"), Hlc(kT + 10s, 3, "remote"), false},
        MergeCase{"RemoteAtMaximumDriftTakesRemote", Hlc(kT, 0, "local"), Hlc(kT + 60s, 0, "remote"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HlcTest, MergeOfNewerValueWithOwnNodeIdFails) {
  FakeClock wall(kT);
  try {
    Hlc(kT, 1, kNode).merge(Hlc(kT, 2, kNode), wall);
    FAIL() << "expected DuplicateNodeException";
  } catch (const DuplicateNodeException& e) {
    EXPECT_EQ(e.nodeId(), kNode);
    EXPECT_EQ(std::string(e.what()), "Duplicate node: " + kNode);
  }
}

TEST(HlcTest, MergeOfRemoteBeyondMaximumDriftFails) {
  FakeClock wall(kT);
  try {
    Hlc(kT, 0, "local").merge(Hlc(kT + 90s + 999us, 0, "remote"), wall);
    FAIL() << "expected ClockDriftException";
  } catch (const ClockDriftException& e) {
    EXPECT_EQ(e.drift(), 90s + 999us);
    EXPECT_STREQ(e.what(), "Clock drift of 90000 ms exceeds maximum (0:01:00.000000)");
  }
}

TEST(HlcTest, MergedValueIsIncrementedByNextLocalEvent) {
  FakeClock wall(kT);
  const Hlc merged = Hlc(kT, 0, "local").merge(Hlc(kT + 5s, 7, "remote"), wall);
  const Hlc next = merged.increment(wall);
  EXPECT_EQ(next, Hlc(kT + 5s, 8, "local"));
  EXPECT_GT(next.compareTo(Hlc(kT + 5s, 7, "remote")), 0);
}

TEST(HlcTest, MergeErrorTextNamesCauseTableAndRow) {
  const ChangesetRow row = {{"id", std::string("a1")},
                            {"count", std::int64_t{3}},
                            {"ratio", 1.0},
                            {"body", std::monostate{}},
                            {"hlc", Hlc(kT, 10, "n")}};
  const MergeError error(std::make_exception_ptr(DuplicateNodeException("n")), "epochs", row);
  EXPECT_STREQ(error.what(),
               "Duplicate node: n\nepochs: {id: a1, count: 3, ratio: 1.0, body: null, "
               "hlc: 2024-03-05T09:07:01.250Z-000A-n}");
  EXPECT_EQ(error.table(), "epochs");
  EXPECT_THROW(std::rethrow_exception(error.cause()), DuplicateNodeException);
}

TEST(HlcTest, GeneratedNodeIdsAreDistinctVersion4Uuids) {
  std::set<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    const std::string id = generateNodeId();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(Uuid::parse(id).version(), 4);
    EXPECT_EQ(Uuid::parse(id).toString(), id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 32u);
}

}  // namespace
}  // namespace qv::crdt
