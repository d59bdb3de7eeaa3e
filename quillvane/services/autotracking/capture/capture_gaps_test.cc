// The capture-gaps file: its exact form, what a reader forgives and what
// empties the whole list, and that a writer killed part-way through leaves
// the previous list readable.
#include "quillvane/services/autotracking/capture/capture_gaps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs/atomic_file.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::autotracking {
namespace {

using Reason = AutotrackingCaptureGapReason;

const Instant kStart = Instant::fromMillis(1'767'225'600'000);  // 2026-01-01T00:00:00Z

TEST(AutotrackingProfileStorageTest, NamesEveryFileOfTheLayout) {
  const auto storage = AutotrackingProfileStorage::forProfileDirectory("/data/profiles/p1");
  EXPECT_EQ(storage.root(), "/data/profiles/p1/autotracking");
  EXPECT_EQ(storage.rawJournal(), "/data/profiles/p1/autotracking/raw/events.sqlite");
  EXPECT_EQ(storage.projection(), "/data/profiles/p1/autotracking/review/projection.sqlite");
  EXPECT_EQ(storage.corrections(), "/data/profiles/p1/autotracking/review/corrections.sqlite");
  EXPECT_EQ(storage.reviewState(), "/data/profiles/p1/autotracking/review/state.sqlite");
  EXPECT_EQ(storage.screenshots(), "/data/profiles/p1/autotracking/screenshots");
  EXPECT_EQ(storage.screenshotIndex(), "/data/profiles/p1/autotracking/screenshots/index.sqlite");
  EXPECT_EQ(storage.policy(), "/data/profiles/p1/autotracking/capture-policy.json");
  EXPECT_EQ(storage.captureGaps(), "/data/profiles/p1/autotracking/capture-gaps.json");
}

TEST(AutotrackingCaptureGapsTest, WritesThreeFractionDigitsOrSixAndLeavesEndedAtOutWhileOpen) {
  const std::vector<AutotrackingCaptureGap> gaps = {
      {kStart, kStart + std::chrono::milliseconds(1500), Reason::profileChanged},
      {kStart + std::chrono::microseconds(2'000'007), std::nullopt, Reason::livenessLost},
  };
  EXPECT_EQ(encodeCaptureGaps(gaps),
            R"([{"startedAt":"2026-01-01T00:00:00.000Z","endedAt":"2026-01-01T00:00:01.500Z","reason":"profileChanged"},)"
            R"({"startedAt":"2026-01-01T00:00:02.000007Z","reason":"livenessLost"}])");
  qv::test::TempDir temp;
  const auto file = temp.path() / "autotracking" / "capture-gaps.json";
  writeCaptureGaps(file, gaps);
  EXPECT_EQ(readCaptureGaps(file), gaps);
}

TEST(AutotrackingCaptureGapsTest, OneBadEntryEmptiesTheWholeList) {
  const std::string valid = R"({"startedAt":"2026-01-01T00:00:00.000Z","reason":"failedPreflight"})";
  struct Case {
    std::string text;
    std::size_t gaps;
  };
  const std::vector<Case> cases = {
      {"[]", 0},
      {"[" + valid + "]", 1},
      {"[7, \"x\", null, " + valid + "]", 1},
      {R"([{"startedAt":"2026-01-01T00:00:00Z","endedAt":null,"reason":"localDataReset"}])", 1},
      {R"([{"startedAt":"2026-01-01T01:00:00+01:00","reason":"initializationFailed"}])", 1},
      {"[" + valid + R"(,{"startedAt":"2026-01-01T00:00:00Z","reason":"suspended"}])", 0},
      {"[" + valid + R"(,{"startedAt":"2026-01-01T00:00:00Z"}])", 0},
      {"[" + valid + R"(,{"startedAt":17,"reason":"livenessLost"}])", 0},
      {"[" + valid + R"(,{"startedAt":"yesterday","reason":"livenessLost"}])", 0},
      {"[" + valid + R"(,{"startedAt":"2026-01-01T00:00:00Z","endedAt":5,"reason":"livenessLost"}])", 0},
      {R"({"gaps":[]})", 0},
      {"[" + valid, 0},
      {"", 0},
  };
  qv::test::TempDir temp;
  const auto file = temp.file("capture-gaps.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFileAtomically(file, c.text);
    EXPECT_EQ(readCaptureGaps(file).size(), c.gaps);
  }
  const auto open = readCaptureGaps(temp.file("missing.json"));
  EXPECT_TRUE(open.empty());
  writeFileAtomically(file, R"([{"startedAt":"2026-01-01T01:00:00+01:00","endedAt":null,"reason":"livenessLost"}])");
  ASSERT_EQ(readCaptureGaps(file).size(), 1u);
  EXPECT_EQ(readCaptureGaps(file)[0].startedAt, kStart);
  EXPECT_EQ(readCaptureGaps(file)[0].endedAt, std::nullopt);
}

std::vector<AutotrackingCaptureGap> manyGaps(std::size_t count, Reason reason) {
  std::vector<AutotrackingCaptureGap> gaps;
  for (std::size_t i = 0; i < count; ++i) {
    gaps.push_back({kStart + std::chrono::seconds(i * 10), kStart + std::chrono::seconds(i * 10 + 5), reason});
  }
  return gaps;
}

// Run as a child: rewrites the file with a long list until it is killed.
TEST(AutotrackingCaptureGapsTest, ChildRewritesTheListWithoutEnd) {
  const char* file = std::getenv("QV_CAPTURE_GAPS_CHILD_FILE");
  if (!file) GTEST_SKIP() << "runs only as the child of WriterKilledMidWriteLeavesThePreviousList";
  const auto gaps = manyGaps(20000, Reason::livenessLost);
  for (;;) writeCaptureGaps(file, gaps);
}

TEST(AutotrackingCaptureGapsTest, AWriterKilledMidWriteLeavesThePreviousListReadable) {
  qv::test::TempDir temp;
  const auto file = temp.path() / "capture-gaps.json";
  writeCaptureGaps(file, manyGaps(3, Reason::profileChanged));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = qv::test::spawnSelfCase("AutotrackingCaptureGapsTest.ChildRewritesTheListWithoutEnd",
                                                {"QV_CAPTURE_GAPS_CHILD_FILE=" + file.string()});
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::size_t count = readCaptureGaps(file).size();
    EXPECT_TRUE(count == 3 || count == 20000) << "round " << round << " read " << count << " gaps";
  }
}

}  // namespace
}  // namespace qv::autotracking
