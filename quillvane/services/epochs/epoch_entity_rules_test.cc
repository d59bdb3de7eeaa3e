#include "quillvane/services/epochs/epoch_entity_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "quillvane/services/epochs/epoch_write_baseline.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;

const Instant kNoon = Instant::fromSeconds(1718366400);  // 2024-06-14 12:00:00 UTC

EpochEntity saved(std::string id, Instant start, std::optional<Instant> end) {
  EpochEntity epoch;
  epoch.id = std::move(id);
  epoch.start = start;
  epoch.end = end;
  return epoch;
}

// Each test runs in Europe/Berlin, so local and UTC differ; TZ is put back.
class EpochEntityRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  FakeClock clock_{kNoon};
  std::optional<std::string> previous_;
};

TEST_F(EpochEntityRulesTest, ProjectKeys) {
  const struct {
    const char* title;
    std::optional<std::string> key;
    std::optional<std::string> canonical;
  } cases[] = {
      {"  Acme   Corp @ fix login", "Acme Corp", "acme corp"},
      {"ABC@", "ABC", "abc"},
      {"  a\t b @c", "a b", "a b"},
      {"ÄBC@x", "ÄBC", "äbc"},
      {"@ABC", std::nullopt, std::nullopt},
      {"   @x", std::nullopt, std::nullopt},
      {"Meeting", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(extractProjectKey(c.title), c.key);
    EXPECT_EQ(deriveProjectKeyCanonical(c.title), c.canonical);
  }
}

TEST_F(EpochEntityRulesTest, DurationsCompletenessAndTheEmptyPlaceholder) {
  EXPECT_EQ(epochDuration(saved("a", kNoon, kNoon + 30s), clock_), 1min);
  EXPECT_EQ(epochDuration(saved("a", kNoon, kNoon + 61s), clock_), 2min);
  EXPECT_FALSE(isComplete(saved("a", kNoon, kNoon + 60s), clock_));
  EXPECT_TRUE(isComplete(saved("a", kNoon, kNoon + 61s), clock_));
  EXPECT_FALSE(isComplete(saved("a", kNoon - 1h, std::nullopt), clock_));  // still running
  EpochEntity unsaved = saved("a", kNoon, kNoon + 2h);
  unsaved.id.reset();
  EXPECT_FALSE(isComplete(unsaved, clock_));
  EXPECT_EQ(sumDurations({saved("a", kNoon, kNoon + 30s), saved("b", kNoon, kNoon + 30s)}, clock_), 2min);
  EXPECT_EQ(sumDurations({}, clock_), 0min);

  EpochEntity empty = emptyEpoch();
  EXPECT_TRUE(isEmpty(empty));
  empty.category = "Work";
  EXPECT_TRUE(isEmpty(empty));
  EXPECT_FALSE(isEmpty(EpochEntity{}));  // starts now
  empty.userId = "u1";
  EXPECT_FALSE(isEmpty(empty));
}

TEST_F(EpochEntityRulesTest, ComparisonLooksAtEveryStoredField) {
  EpochEntity base = saved("a", kNoon, kNoon + 1h);
  base.isBillable = false;
  EXPECT_TRUE(sameEpochEntity(base, base));
  const std::function<void(EpochEntity&)> changes[] = {
      [](EpochEntity& e) { e.id = "b"; },
      [](EpochEntity& e) { e.start += 1us; },
      [](EpochEntity& e) { e.end.reset(); },
      [](EpochEntity& e) { e.title = "x"; },
      [](EpochEntity& e) { e.body = "a note edited elsewhere"; },
      [](EpochEntity& e) { e.category = "x"; },
      [](EpochEntity& e) { e.projectKey = "x"; },
      [](EpochEntity& e) { e.projectKeyCanonical = "x"; },
      [](EpochEntity& e) { e.userId = "another-user"; },
      [](EpochEntity& e) { e.visibility = "team"; },
      [](EpochEntity& e) { e.workspaceId = ""; },
      [](EpochEntity& e) { e.isBillable.reset(); },
      [](EpochEntity& e) { e.isEncrypted = true; },
      [](EpochEntity& e) { e.encryptedPayload = "sealed anew"; },
      [](EpochEntity& e) { e.dekId = "dek-after-re-encryption"; },
      [](EpochEntity& e) { e.payloadHash = "h"; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    EpochEntity other = base;
    changes[i](other);
    EXPECT_FALSE(sameEpochEntity(base, other));
    EXPECT_FALSE(EpochWriteBaseline(base).matches(other));
  }
}

TEST_F(EpochEntityRulesTest, CsvRowsAreQuotedAndWrittenInLocalTime) {
  EXPECT_EQ(csvHeader(), "id,start,end,title,body,duration,userId");
  EpochEntity first = saved("e1", kNoon, kNoon + 65min);
  first.title = "a,b";
  first.body = "say \"hi\"\nthen go";
  first.userId = "u1";
  EXPECT_EQ(toCsvFormat(first, clock_),
            "e1,2024-06-14 14:00:00,2024-06-14 15:05:00,\"a,b\",\"say \"\"hi\"\"\nthen go\",1h:5m,u1");
  EpochEntity running = saved("e2", kNoon + 10min, std::nullopt);
  running.title = "plain";
  clock_.set(kNoon + 40min);
  EXPECT_EQ(toCsvFormat(running, clock_), "e2,2024-06-14 14:10:00,,plain,,30m,");
  EXPECT_EQ(epochsToCsv({first, running}, clock_),
            csvHeader() + "\r\n" + toCsvFormat(running, clock_) + "\r\n" + toCsvFormat(first, clock_));
  EXPECT_EQ(epochsToCsv({}, clock_), csvHeader());
}

TEST_F(EpochEntityRulesTest, TheBaselineKeepsItsOwnCopy) {
  EpochEntity epoch = saved("a", kNoon, kNoon + 1h);
  epoch.isBillable = std::nullopt;
  const EpochWriteBaseline baseline(epoch);
  EXPECT_TRUE(baseline.matches(epoch));
  EXPECT_EQ(baseline, EpochWriteBaseline(epoch));
  EXPECT_EQ(baseline.hash(), EpochWriteBaseline(epoch).hash());

  epoch.title = "changed after";
  epoch.isBillable = false;  // absent to false is a change
  EXPECT_FALSE(baseline.matches(epoch));
  EXPECT_EQ(baseline.toEpoch().title, "");
  EXPECT_FALSE(baseline.toEpoch().isBillable.has_value());
  EXPECT_FALSE(baseline == EpochWriteBaseline(epoch));
}

}  // namespace
}  // namespace qv::epochs
