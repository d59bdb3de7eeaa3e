#include "tracking_runtime/capture_writer_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <utility>

#include "base/fs/atomic_file.h"
#include "base/fs/atomic_file_hooks.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"
#include "base/time/iso8601.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_support;

std::string leaseJson(const std::string& owner, const std::string& token, std::optional<std::int64_t> pid,
                      Instant heartbeatAt) {
  Json json = Json::object();
  json["ownerId"] = owner;
  json["token"] = token;
  json["mode"] = "appOnly";
  if (pid) json["pid"] = *pid;
  json["heartbeatAt"] = formatIso8601Utc(heartbeatAt);
  return json.dump();
}

void setModified(const std::filesystem::path& file, Instant at) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = at.seconds();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The pid of a process that has ended and been reaped.
std::int64_t deadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

class CaptureWriterLeaseTest : public CaptureHostFixture {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir); }
  void writeLease(const std::string& content) { writeFileAtomically(leaseFile(), content); }
  std::string startAndReport(std::shared_ptr<AppOnlyCaptureRuntimeHost> host) {
    std::string report;
    run([&]() -> Task<void> {
      co_await host->start();
      CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
      report = std::string(enumName(probe.state)) + (probe.failureReason ? ": " + *probe.failureReason : "");
      co_await host->dispose();
    });
    return report;
  }
};

TEST_F(CaptureWriterLeaseTest, ALiveHoldersHeartbeatIsFreshUntil1350Seconds) {
  struct Row {
    int ageSeconds;
    std::string expected;
  };
  for (const Row& row : {Row{1349, "blocked: capture lease held by other-writer"}, Row{1350, "healthy"}}) {
    SCOPED_TRACE(row.ageSeconds);
    const std::string foreign = leaseJson("other-writer", "other-token", ::getpid(), now() - std::chrono::seconds(row.ageSeconds));
    writeLease(foreign);
    EXPECT_EQ(startAndReport(makeHost()), row.expected);
    if (row.ageSeconds == 1349) {
      EXPECT_EQ(readFile(leaseFile()), foreign);
    }
    std::filesystem::remove(leaseFile());
  }
}

TEST_F(CaptureWriterLeaseTest, ADeadHolderIsTakenOverAtOnceAndPidZeroIsJudgedByItsHeartbeat) {
  writeLease(leaseJson("gone-writer", "t", deadPid(), now()));
  EXPECT_EQ(startAndReport(makeHost()), "healthy");

  for (std::optional<std::int64_t> pid : {std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
    writeLease(leaseJson("quiet-writer", "t", pid, now() - std::chrono::seconds(10)));
    EXPECT_EQ(startAndReport(makeHost()), "blocked: capture lease held by quiet-writer");
  }
}

TEST_F(CaptureWriterLeaseTest, AnUnreadableLeaseBlocksUntilItsFileIsAsOldAsAStaleHeartbeat) {
  for (const std::string& content : {std::string(""), std::string("{\"ownerId\":3}"), std::string("[]"),
                                    std::string(R"({"ownerId":"w","heartbeatAt":"yesterday"})")}) {
    SCOPED_TRACE(content);
    writeLease(content);
    setModified(leaseFile(), now() - std::chrono::seconds(1349));
    EXPECT_EQ(startAndReport(makeHost()), "blocked: capture lease unreadable");
    EXPECT_EQ(readFile(leaseFile()), content);
    setModified(leaseFile(), now() - std::chrono::seconds(1350));
    EXPECT_EQ(startAndReport(makeHost()), "healthy");
  }
}

TEST_F(CaptureWriterLeaseTest, TheLeaseNamesItsWriterAndIsGoneAfterAStop) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    std::optional<CaptureWriterLeaseRecord> lease = CaptureWriterLease::read(leaseFile());
    EXPECT_TRUE(lease);
    if (lease) {
      EXPECT_EQ(lease->ownerId, kOwner);
      EXPECT_EQ(lease->token, host->leaseToken());
      EXPECT_EQ(lease->pid, ::getpid());
      EXPECT_EQ(lease->heartbeatAt, now());
    }
    EXPECT_THAT(readFile(leaseFile()), HasSubstr(R"("mode":"appOnly","pid":)"));
    CaptureRuntimeHealthProbe probe = co_await host->healthProbe();
    EXPECT_TRUE(probe.lease.leaseHeld);
    EXPECT_EQ(probe.lease.ownerId, kOwner);
    co_await host->stop();
    EXPECT_FALSE(std::filesystem::exists(leaseFile()));
    probe = co_await host->healthProbe();
    EXPECT_FALSE(probe.lease.leaseHeld);
    co_await host->dispose();
  });
  EXPECT_THAT(host->leaseToken(), ::testing::StartsWith(std::string(kOwner) + ":" + std::to_string(::getpid()) + ":"));
}

TEST_F(CaptureWriterLeaseTest, TwoHostsOfOneProcessNeverShareAToken) {
  auto a = makeHost();
  auto b = makeHost();
  EXPECT_NE(a->leaseToken(), b->leaseToken());
}

TEST_F(CaptureWriterLeaseTest, ASecondHostIsRefusedUntilTheFirstStops) {
  auto first = makeHost();
  auto second = makeHost(options("quillvane-autotracking-gnome-app-only"));
  run([&]() -> Task<void> {
    co_await first->start();
    co_await second->start();
    CaptureRuntimeHealthProbe refused = co_await second->healthProbe();
    EXPECT_EQ(refused.state, CaptureAgentHealthState::blocked);
    EXPECT_EQ(refused.failureReason, "capture lease held by quillvane-autotracking-x11-app-only");
    EXPECT_FALSE(second->runLoopActive());
    co_await first->stop();
    co_await second->start();
    CaptureRuntimeHealthProbe running = co_await second->healthProbe();
    EXPECT_EQ(running.state, CaptureAgentHealthState::healthy);
    co_await second->dispose();
    co_await first->dispose();
  });
}

TEST_F(CaptureWriterLeaseTest, StoppingLeavesAnotherWritersLeaseInPlace) {
  auto host = makeHost();
  const std::string foreign = leaseJson("other-writer", "other-token", ::getpid(), kStart);
  run([&]() -> Task<void> {
    co_await host->start();
    writeLease(foreign);
    co_await host->stop();
    co_await host->dispose();
  });
  EXPECT_EQ(readFile(leaseFile()), foreign);
}

TEST_F(CaptureWriterLeaseTest, AHeartbeatThatFindsItsLeaseTakenFailsClosed) {
  auto host = makeHost();
  run([&]() -> Task<void> {
    co_await host->start();
    writeLease(leaseJson("other-writer", "other-token", ::getpid(), now()));
    co_await sleepFor(AppOnlyCaptureRuntimeHost::kHeartbeatInterval);
    co_await sleepFor(std::chrono::seconds(1));
    EXPECT_FALSE(host->runLoopActive());
    co_await host->dispose();
  });
  EXPECT_THAT(healthTrail(), ::testing::Contains("degraded: capture heartbeat failed: capture lease lost"));
  EXPECT_EQ(describeRows(journalRows(dir)), (std::vector<std::string>{"trackingStarted", "trackingStopped/failClosed"}));
  EXPECT_TRUE(std::filesystem::exists(leaseFile()));
}

TEST_F(CaptureWriterLeaseTest, AWriterKilledWhileCreatingItsLeaseLeavesNoLease) {
  pid_t child = fork();
  if (child == 0) {
    fs_testing::setBeforeRenameHook([](const std::filesystem::path&) { ::raise(SIGKILL); });
    FakeClock clock(kStart);
    CaptureWriterLease lease(dir, "crashing-writer", "t", clock);
    lease.acquire();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
  EXPECT_EQ(startAndReport(makeHost()), "healthy");
}

TEST_F(CaptureWriterLeaseTest, ExclusiveCreationDecidesBetweenTwoWritersThatFoundNoLease) {
  FakeClock clock(kStart);
  CaptureWriterLease first(dir, "a", "ta", clock);
  CaptureWriterLease second(dir, "b", "tb", clock);
  // The second finds no lease, then loses the race to the first, which
  // (like a writer that takes no directory lock) creates its lease while
  // the second is writing its own.
  bool raced = false;
  fs_testing::setBeforeRenameHook([&](const std::filesystem::path& temporary) {
    if (raced || temporary.filename().string().find(".tmp.b.") == std::string::npos) return;
    raced = true;
    writeFileAtomically(leaseFile(), leaseJson("a", "ta", ::getpid(), kStart));
  });
  EXPECT_FALSE(second.acquire());
  fs_testing::setBeforeRenameHook({});
  EXPECT_TRUE(raced);
  EXPECT_EQ(second.status().message, "capture lease held");
  EXPECT_EQ(CaptureWriterLease::read(leaseFile())->token, "ta");
  second.release();
  EXPECT_TRUE(std::filesystem::exists(leaseFile()));
  EXPECT_FALSE(first.acquire());
  EXPECT_EQ(first.status().message, "capture lease held by a");
}

// The second writer judges the stale lease while the first, having judged
// it too, is about to replace it: only the directory lock keeps the second
// from replacing the first's new lease in turn.
TEST_F(CaptureWriterLeaseTest, OfTwoWritersThatFindOneStaleLeaseOnlyTheFirstTakesItOver) {
  writeFileAtomically(leaseFile(), leaseJson("old", "t-old", ::getpid(), kStart - std::chrono::seconds(2000)));
  FakeClock clock(kStart);
  CaptureWriterLease first(dir, "a", "ta", clock);
  CaptureWriterLease second(dir, "b", "tb", clock);
  bool interleaved = false;
  bool secondHeld = false;
  lease_testing::setAfterJudgingHook([&] {
    if (std::exchange(interleaved, true)) return;
    secondHeld = second.acquire();
  });
  const bool firstHeld = first.acquire();
  lease_testing::setAfterJudgingHook({});

  ASSERT_TRUE(interleaved);
  EXPECT_TRUE(firstHeld);
  EXPECT_FALSE(secondHeld) << "both writers took the stale lease over";
  EXPECT_EQ(second.status().message, "capture lease held");
  EXPECT_EQ(CaptureWriterLease::read(leaseFile())->token, "ta");
}

// What is at the lease's name when it is not a lease file: each is an
// unreadable lease, read without blocking, following or growing memory.
TEST_F(CaptureWriterLeaseTest, AnythingButARegularFileOfBoundedSizeIsAnUnreadableLease) {
  const std::filesystem::path target = dir / "elsewhere.lease";
  writeFileAtomically(target, leaseJson("other", "t-other", deadPid(), kStart));
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a symbolic link to a stale lease", [&] { std::filesystem::create_symlink(target, leaseFile()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(leaseFile().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", leaseFile()); }},
      {"a directory", [&] { std::filesystem::create_directory(leaseFile()); }},
      {"a file too long for a lease", [&] {
         Json json = Json::parse(leaseJson("other", "t-other", deadPid(), kStart));
         json["padding"] = std::string(1 << 20, ' ');
         writeFileAtomically(leaseFile(), json.dump());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(leaseFile());
    c.make();
    EXPECT_FALSE(CaptureWriterLease::read(leaseFile()).has_value());
    FakeClock clock(kStart + std::chrono::seconds(10));
    CaptureWriterLease lease(dir, "writer", "t-writer", clock);
    EXPECT_FALSE(lease.acquire());
    EXPECT_EQ(lease.status().message, "capture lease unreadable");
  }
  std::filesystem::remove_all(leaseFile());
}

// One contender of the race below; runs only as a child of it.
TEST(CaptureWriterLeaseRace, Contender) {
  const char* control = std::getenv("QV_LEASE_RACE_CONTROL");
  const char* name = std::getenv("QV_LEASE_RACE_NAME");
  if (control == nullptr || name == nullptr) GTEST_SKIP() << "a child of the race test";
  // The parent reads results from files; the child's report would only
  // interleave with its own.
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(quiet, STDOUT_FILENO);
  ::close(quiet);
  const std::filesystem::path controlDir = control;
  auto waitFor = [&](const char* file) {
    for (int i = 0; i < 60000 && !std::filesystem::exists(controlDir / file); ++i) ::usleep(1000);
  };
  FakeClock clock(kStart);
  CaptureWriterLease lease(controlDir / "storage", name, std::string("token-") + name, clock);
  writeFileAtomically(controlDir / (std::string("ready-") + name), "");
  waitFor("go");
  const bool held = lease.acquire();
  writeFileAtomically(controlDir / (std::string("result-") + name), held ? "held" : *lease.status().message);
  // Stay alive, so that nobody may take the lease over from a dead holder.
  waitFor("done");
}

TEST(CaptureWriterLeaseRace, OfWritersReleasedTogetherOnAStaleLeaseExactlyOneHoldsIt) {
  constexpr int kRounds = 12;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir control;
    const std::filesystem::path storage = control.file("storage");
    std::filesystem::create_directories(storage);
    // Alive, but its heartbeat is stale.
    writeFileAtomically(storage / "capture-writer.lease",
                        leaseJson("old", "token-old", ::getpid(), kStart - std::chrono::seconds(2000)));
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
      pid_t child = test::spawnSelfCase("CaptureWriterLeaseRace.Contender",
                                        {"QV_LEASE_RACE_CONTROL=" + control.path().string(),
                                         "QV_LEASE_RACE_NAME=w" + std::to_string(i)});
      ASSERT_GT(child, 0);
      children.push_back(child);
    }
    auto allPresent = [&](const std::string& prefix) {
      for (int i = 0; i < kWriters; ++i) {
        if (!std::filesystem::exists(control.file(prefix + "w" + std::to_string(i)))) return false;
      }
      return true;
    };
    for (int i = 0; i < 120000 && !allPresent("ready-"); ++i) ::usleep(1000);
    writeFileAtomically(control.file("go"), "");
    for (int i = 0; i < 120000 && !allPresent("result-"); ++i) ::usleep(1000);
    std::vector<std::string> holders;
    for (int i = 0; i < kWriters; ++i) {
      const std::string name = "w" + std::to_string(i);
      std::error_code error;
      if (std::filesystem::exists(control.file("result-" + name), error) &&
          readFile(control.file("result-" + name)) == "held") {
        holders.push_back(name);
      }
    }
    std::optional<CaptureWriterLeaseRecord> lease = CaptureWriterLease::read(storage / "capture-writer.lease");
    writeFileAtomically(control.file("done"), "");
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
    }
    ASSERT_EQ(holders.size(), 1u) << ::testing::PrintToString(holders);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->token, "token-" + holders[0]);
  }
}

}  // namespace
}  // namespace qv::tracking
