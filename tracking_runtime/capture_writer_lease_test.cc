#include "tracking_runtime/capture_writer_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs/atomic_file.h"
#include "base/fs/atomic_file_hooks.h"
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
  // The second finds no lease, then loses the race to the first.
  bool raced = false;
  fs_testing::setBeforeRenameHook([&](const std::filesystem::path&) {
    if (raced) return;
    raced = true;
    EXPECT_TRUE(first.acquire());
  });
  EXPECT_FALSE(second.acquire());
  fs_testing::setBeforeRenameHook({});
  EXPECT_EQ(second.status().message, "capture lease held");
  EXPECT_EQ(CaptureWriterLease::read(leaseFile())->token, "ta");
  second.release();
  EXPECT_TRUE(std::filesystem::exists(leaseFile()));
  first.release();
  EXPECT_FALSE(std::filesystem::exists(leaseFile()));
}

}  // namespace
}  // namespace qv::tracking
