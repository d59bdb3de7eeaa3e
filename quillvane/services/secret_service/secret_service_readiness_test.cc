// Timing and decision rules of the keyring readiness check on virtual time,
// with an in-memory bus client. The D-Bus exchange itself is covered against
// real buses in the *_dbus_test files.
#include "quillvane/services/secret_service/secret_service_readiness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/secret_service/readiness_budget.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"
#include "quillvane/services/secret_service/secret_service_provider.h"
#include "quillvane/services/secret_service/secret_service_unlock.h"
#include "quillvane/services/secret_service/testing/scripted_bus_client.h"

namespace qv::secret_service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::firstStringArgument;
using testing::ScriptedBusClient;

constexpr char kCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kPrompt[] = "/org/freedesktop/secrets/prompt/u1";
constexpr char kOwner[] = ":1.7";

Variant objectPath(const char* path) { return Variant::adopt(g_variant_new("(o)", path)); }

// A bus where starting a candidate either fails with an error name or makes
// the Secret Service name owned after a claim delay (never, when absent).
class ProviderBus {
 public:
  struct Start {
    std::string errorName;               // empty: the start request succeeds
    std::optional<Duration> claimAfter;  // when the started provider owns the name
  };

  explicit ProviderBus(VirtualScheduler& scheduler) : scheduler_(scheduler) {
    client.answer = [this](const DBusMethodCall& call) { return answer(call); };
  }

  Variant answer(const DBusMethodCall& call) {
    const std::string name = firstStringArgument(call);
    if (call.member == "GetNameOwner") {
      if (ownedFrom && scheduler_.now() >= *ownedFrom) return Variant::adopt(g_variant_new("(s)", kOwner));
      throw DBusError(kErrorNameHasNoOwner, "Could not get owner of name '" + name + "': no such name");
    }
    if (call.member == "StartServiceByName") {
      auto start = starts.find(name);
      if (start == starts.end()) throw DBusError(kErrorServiceUnknown, "The name " + name + " was not provided");
      if (!start->second.errorName.empty()) throw DBusError(start->second.errorName, "refused " + name);
      if (start->second.claimAfter) ownedFrom = scheduler_.now() + *start->second.claimAfter;
      return Variant::adopt(g_variant_new("(u)", 1u));
    }
    throw DBusError("org.freedesktop.DBus.Error.UnknownMethod", call.member);
  }

  std::vector<std::pair<Duration, std::string>> startRequests(Instant origin) const {
    std::vector<std::pair<Duration, std::string>> requests;
    for (const auto& entry : client.log) {
      if (entry.call.member == "StartServiceByName") {
        requests.emplace_back(entry.at - origin, firstStringArgument(entry.call));
      }
    }
    return requests;
  }

  std::size_t ownerChecks() const {
    std::size_t count = 0;
    for (const auto& entry : client.log) count += entry.call.member == "GetNameOwner";
    return count;
  }

  ScriptedBusClient client;
  std::map<std::string, Start> starts;
  std::optional<Instant> ownedFrom;

 private:
  VirtualScheduler& scheduler_;
};

Task<void> ensureWithin(DBusClient& client, Duration total) {
  ReadinessBudget budget(total);
  co_await ensureLinuxSecretServiceProvider(client, [&budget] { return budget.remaining(); });
}

class ProviderTest : public ::testing::Test {
 protected:
  void ensure(Duration total = kReadinessTimeout) { runTaskVirtual(scheduler_, ensureWithin(bus_.client, total)); }
  Duration elapsed() const { return scheduler_.now() - origin_; }

  VirtualScheduler scheduler_;
  Instant origin_ = scheduler_.now();
  ProviderBus bus_{scheduler_};
};

TEST_F(ProviderTest, RunningProviderNeedsNoStart) {
  bus_.ownedFrom = origin_;
  ensure();
  EXPECT_THAT(bus_.client.members(), ElementsAre("GetNameOwner"));
}

TEST_F(ProviderTest, StartedProviderIsPolledEveryTenthOfASecondUntilItClaimsTheName) {
  bus_.starts["org.freedesktop.secrets"] = {"", 1250ms};
  ensure();
  EXPECT_EQ(elapsed(), 1300ms);
  EXPECT_THAT(bus_.startRequests(origin_), ElementsAre(std::pair{0us, std::string("org.freedesktop.secrets")}));
  EXPECT_EQ(bus_.ownerChecks(), 1u + 14u);
}

TEST_F(ProviderTest, ProviderThatNeverClaimsGivesWayToTheNextAfterFiveSeconds) {
  bus_.starts["org.freedesktop.secrets"] = {"", std::nullopt};
  bus_.starts["org.kde.kwalletd6"] = {"", 0ms};
  ensure();
  EXPECT_THAT(bus_.startRequests(origin_), ElementsAre(std::pair{0us, std::string("org.freedesktop.secrets")},
                                                       std::pair{Duration(5s), std::string("org.kde.kwalletd6")}));
  EXPECT_EQ(elapsed(), 5s);
}

TEST_F(ProviderTest, UnknownAndFailingCandidatesAreSkippedInOrder) {
  bus_.starts["org.freedesktop.secrets"] = {"org.freedesktop.DBus.Error.Spawn.ChildExited", std::nullopt};
  bus_.starts["org.kde.kwalletd5"] = {"", 200ms};
  ensure();
  EXPECT_THAT(bus_.startRequests(origin_), ElementsAre(std::pair{0us, std::string("org.freedesktop.secrets")},
                                                       std::pair{0us, std::string("org.kde.kwalletd6")},
                                                       std::pair{0us, std::string("org.kde.kwalletd5")}));
}

TEST_F(ProviderTest, NoStartableCandidateIsUnavailableAfterOneLastOwnerCheck) {
  EXPECT_THROW(ensure(), LinuxSecretServiceUnavailable);
  EXPECT_EQ(bus_.startRequests(origin_).size(), 3u);
  EXPECT_EQ(bus_.ownerChecks(), 4u);
}

TEST_F(ProviderTest, FirstAccessDeniedIsThrownWhenNoCandidateStarts) {
  bus_.starts["org.freedesktop.secrets"] = {kErrorAccessDenied, std::nullopt};
  bus_.starts["org.kde.kwalletd5"] = {kErrorAccessDenied, std::nullopt};
  try {
    ensure();
    FAIL() << "expected the access-denied error";
  } catch (const DBusError& error) {
    EXPECT_TRUE(error.isAccessDenied());
    EXPECT_EQ(error.message(), "refused org.freedesktop.secrets");
  }
}

TEST_F(ProviderTest, StartRequestThatNeverAnswersRunsIntoTheBudget) {
  bus_.client.delay = [](const DBusMethodCall& call) { return call.member == "StartServiceByName" ? 1h : 0us; };
  EXPECT_THROW(ensure(2s), TimeoutError);
  EXPECT_EQ(elapsed(), 2s);
  EXPECT_EQ(bus_.startRequests(origin_).size(), 1u);
}

TEST_F(ProviderTest, ExhaustedBudgetEndsThePollingWithTheReadinessTimeout) {
  bus_.starts["org.freedesktop.secrets"] = {"", std::nullopt};
  try {
    ensure(1s);
    FAIL() << "expected the readiness time-out";
  } catch (const ReadinessTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Desktop keyring readiness did not finish.");
    EXPECT_EQ(error.duration(), 1s);
  }
  EXPECT_EQ(elapsed(), 1s);
}

// A Secret Service that is running and unlocks through a prompt that the test
// controls; the Completed signal is emitted when `completePrompt` says so.
class UnlockBus {
 public:
  explicit UnlockBus(ScriptedBusClient& client) : client_(client) {
    client.answer = [this](const DBusMethodCall& call) { return answer(call); };
  }

  Variant answer(const DBusMethodCall& call) {
    if (call.member == "GetNameOwner") return Variant::adopt(g_variant_new("(s)", kOwner));
    if (call.member == "ReadAlias") return objectPath(kCollection);
    if (call.member == "Get") return Variant::adopt(g_variant_new("(v)", g_variant_new_boolean(locked)));
    if (call.member == "Unlock") {
      return Variant::adopt(g_variant_new("(@aoo)", g_variant_new_objv(nullptr, 0), kPrompt));
    }
    if (call.member == "Prompt" && promptCompletes) {
      locked = false;
      const char* unlocked[] = {kCollection};
      client_.emit(kPrompt, "Completed",
                   Variant::adopt(g_variant_new("(bv)", FALSE, g_variant_new_objv(unlocked, 1))));
    }
    return Variant::adopt(g_variant_new("()"));
  }

  bool locked = true;
  bool promptCompletes = false;

 private:
  ScriptedBusClient& client_;
};

TEST(UnlockTimeLimit, PromptLeftOpenIsAbandonedAndDismissedWhenTheLimitPasses) {
  VirtualScheduler scheduler;
  const Instant origin = scheduler.now();
  auto client = std::make_shared<ScriptedBusClient>();
  UnlockBus bus(*client);
  client->delay = [](const DBusMethodCall& call) { return call.member == "Dismiss" ? 5s : 10ms; };
  try {
    runTaskVirtual(scheduler, unlockLinuxSecretService(client, 3s));
    FAIL() << "expected the unlock time-out";
  } catch (const ReadinessTimeoutError& error) {
    EXPECT_STREQ(error.what(), "Desktop keyring unlock did not finish.");
    EXPECT_EQ(error.duration(), 3s);
  }
  const auto& dismiss = client->log.back();
  EXPECT_EQ(dismiss.call.member, "Dismiss");
  EXPECT_EQ(dismiss.call.destination, kOwner);
  EXPECT_EQ(dismiss.call.objectPath, kPrompt);
  EXPECT_EQ(dismiss.at - origin, 3s);
  // The Dismiss answer is waited for at most half a second.
  EXPECT_EQ(scheduler.now() - origin, 3s + 500ms);
  EXPECT_EQ(client->activeSubscriptions(), 0u);
}

TEST(UnlockTimeLimit, CompletedPromptIsNotDismissed) {
  VirtualScheduler scheduler;
  auto client = std::make_shared<ScriptedBusClient>();
  UnlockBus bus(*client);
  bus.promptCompletes = true;
  runTaskVirtual(scheduler, unlockLinuxSecretService(client, 3s));
  EXPECT_THAT(client->members(),
              ElementsAre("ReadAlias", "GetNameOwner", "ReadAlias", "Get", "Unlock", "Prompt", "Get"));
  EXPECT_EQ(client->activeSubscriptions(), 0u);
}

TEST(UnlockTimeLimit, CancellingTheWaitStillDismissesTheOpenPrompt) {
  VirtualScheduler scheduler;
  auto client = std::make_shared<ScriptedBusClient>();
  UnlockBus bus(*client);
  EXPECT_THROW(runTaskVirtual(scheduler, withTimeout(unlockLinuxSecretService(client, 30s), 1s)), TimeoutError);
  EXPECT_EQ(client->members().back(), "Dismiss");
  EXPECT_EQ(client->log.back().call.objectPath, kPrompt);
  scheduler.advance(1s);  // lets the unobserved Dismiss finish
}

TEST(ReadinessBudget, RemainingCountsDownAndThrowsOnceUsedUp) {
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  ReadinessBudget budget(30s);
  scheduler.advance(29'900ms);
  EXPECT_EQ(budget.remaining(), 100ms);
  scheduler.advance(100ms);
  EXPECT_THROW(budget.remaining(), ReadinessTimeoutError);
}

TEST(UsesLibsecretSecretService, FollowsSandboxPortalAndBackend) {
  struct Row {
    std::optional<std::string> backend;
    bool sandboxed;
    bool portal;
    bool expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, false, false, true}, {std::nullopt, true, false, true}, {std::nullopt, true, true, false},
      {"file", false, false, false},      {"file", true, false, false},      {"FILE", false, false, true},
      {"", false, false, true},           {"libsecret", true, true, false},  {std::nullopt, false, true, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(usesLibsecretSecretService(row.backend, row.sandboxed, row.portal), row.expected)
        << row.backend.value_or("(unset)") << " sandboxed=" << row.sandboxed << " portal=" << row.portal;
  }
}

// checkLinuxSecretServiceReadiness wired to an in-memory client: what it
// reads from the environment decides which steps run.
class ReadinessHostTest : public ::testing::Test {
 protected:
  ReadinessHostTest() {
    client_->answer = [this](const DBusMethodCall& call) -> Variant {
      if (call.member == "Get" && call.destination == kPortalName) {
        if (!portalVersion) throw DBusError(kErrorServiceUnknown, "no portal");
        return Variant::adopt(g_variant_new("(v)", g_variant_new_uint32(*portalVersion)));
      }
      if (call.member == "GetNameOwner") throw DBusError(kErrorNameHasNoOwner, "no owner");
      throw DBusError(startError, "refused");
    };
  }

  void check() {
    LinuxSecretServiceHost host;
    host.environment = &environment_;
    host.fileExists = [this](const std::string& path) { return path == "/.flatpak-info" && flatpak; };
    host.openSessionBus = [this]() { return open(client_); };
    host.snapCheck = [this]() { return snapAnswer(&snapCalls, snap); };
    runTaskVirtual(scheduler_, checkLinuxSecretServiceReadiness(kReadinessTimeout, host));
  }

  static Task<std::shared_ptr<DBusClient>> open(std::shared_ptr<ScriptedBusClient> client) { co_return client; }
  static Task<std::optional<bool>> snapAnswer(int* calls, std::optional<bool> answer) {
    ++*calls;
    co_return answer;
  }

  VirtualScheduler scheduler_;
  FakeEnvironment environment_;
  std::shared_ptr<ScriptedBusClient> client_ = std::make_shared<ScriptedBusClient>();
  std::optional<std::uint32_t> portalVersion;
  std::string startError = kErrorServiceUnknown;
  std::optional<bool> snap;
  bool flatpak = false;
  int snapCalls = 0;
};

TEST_F(ReadinessHostTest, FileBackendOutsideASandboxSucceedsWithoutTouchingTheBus) {
  environment_.set("SECRET_BACKEND", "file");
  check();
  EXPECT_THAT(client_->members(), IsEmpty());
  EXPECT_EQ(client_->closeCount, 1);
}

TEST_F(ReadinessHostTest, FlatpakWithPortalVersionOneSucceedsAfterThePortalRead) {
  flatpak = true;
  portalVersion = 1;
  check();
  EXPECT_THAT(client_->members(), ElementsAre("Get"));
}

TEST_F(ReadinessHostTest, PortalOfAnotherVersionFallsBackToTheSecretService) {
  environment_.set("SNAP_NAME", "quillvane");
  portalVersion = 2;
  EXPECT_THROW(check(), LinuxSecretServiceUnavailable);
  EXPECT_EQ(client_->members().front(), "Get");
  EXPECT_EQ(client_->closeCount, 1);
}

TEST_F(ReadinessHostTest, DisconnectedSnapFailsBeforeAnyProviderIsStarted) {
  environment_.set("SNAP_NAME", "quillvane");
  environment_.set("SNAP", "/snap/quillvane/7");
  snap = false;
  EXPECT_THROW(check(), LinuxSnapPasswordManagerDisconnected);
  EXPECT_THAT(client_->members(), ElementsAre("Get"));
  EXPECT_EQ(snapCalls, 1);
  EXPECT_EQ(client_->closeCount, 1);
}

TEST_F(ReadinessHostTest, SnapCheckRunsOnlyWhenSnapIsSet) {
  environment_.set("SNAP_NAME", "quillvane");
  snap = false;
  EXPECT_THROW(check(), LinuxSecretServiceUnavailable);
  EXPECT_EQ(snapCalls, 0);
}

TEST_F(ReadinessHostTest, AccessDeniedMeansADisconnectedSnapOnlyWhenTheSnapAnswerIsUnknown) {
  struct Row {
    bool inSnap;
    std::optional<bool> snapAnswer;
    bool expectSnapError;
  };
  for (const Row& row : std::vector<Row>{{true, std::nullopt, true}, {true, true, false}, {false, std::nullopt, false}}) {
    environment_ = FakeEnvironment();
    if (row.inSnap) environment_.set("SNAP", "/snap/quillvane/7");
    snap = row.snapAnswer;
    startError = kErrorAccessDenied;
    if (row.expectSnapError) {
      EXPECT_THROW(check(), LinuxSnapPasswordManagerDisconnected);
    } else {
      EXPECT_THROW(check(), DBusError);
    }
  }
}

}  // namespace
}  // namespace qv::secret_service
