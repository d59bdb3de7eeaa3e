// The runtime resumer over the real gate on a virtual clock: a gate waiting
// for connectivity is checked again after the sync interval and the runtime
// starts once it passes; a contained gate arms no timer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/access/personal_authority_gate.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/runtime/session_runtime_resume.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using State = PersonalAuthorityState;
constexpr Duration kSyncInterval = std::chrono::seconds(120);

// The server as the gate's operations see it.
struct ScriptedServer {
  bool reachable = false;
  bool umkConflict = false;
  int lookups = 0;
};

Task<std::optional<std::string>> lookUp(ScriptedServer* server, const char* id) {
  ++server->lookups;
  if (!server->reachable) throw ApiTransportError(ApiTransportError::Kind::connection, "Network connection failed");
  if (server->umkConflict) throw crypto::PersonalAuthorityLookupFailure(409);
  co_return std::string(id);
}

Task<PersonalDataAccessObservation> notSetUp() { co_return PersonalDataAccessObservation{}; }
Task<bool> noRecovery() { co_return false; }
Task<bool> startRuntime(int* starts) {
  ++*starts;
  co_return true;
}

class AuthorityGateResume : public ::testing::Test {
 protected:
  std::shared_ptr<PersonalAuthorityGate> gate() {
    auto journal = std::make_shared<journals::PersonalAuthorityReconstructionJournalStore>(
        "p_0f8fad5b-d9cb-469f-a165-70867728950e", std::make_shared<test::InMemorySecureStorage>());
    auto coordinator = std::make_shared<PersonalAuthorityReconstructionCoordinator>(nullptr, journal);
    PersonalAuthorityGateOperations operations;
    ScriptedServer* server = &server_;
    operations.fetchLatestUmkKeyId = [server] { return lookUp(server, "3b241101-e2bb-4255-8caf-4136c566a962"); };
    operations.fetchActivePersonalDekId = [server] { return lookUp(server, "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a"); };
    operations.inspectDataAccessState = [] { return notSetUp(); };
    operations.hasPendingRecovery = [] { return noRecovery(); };
    auto made = std::make_shared<PersonalAuthorityGate>("alice", coordinator, std::move(operations));
    runTaskVirtual(scheduler_, made->run());
    return made;
  }

  std::shared_ptr<SessionRuntimeResume> resumeOver(std::shared_ptr<PersonalAuthorityGate> lifecycle) {
    int* starts = &starts_;
    auto resume = std::make_shared<SessionRuntimeResume>(
        lifecycle, kSyncInterval, [] { return true; }, [starts] { return startRuntime(starts); },
        [](std::exception_ptr) {});
    runTaskVirtual(scheduler_, resume->initialize());
    scheduler_.runUntilIdle();
    return resume;
  }

  VirtualScheduler scheduler_;
  ScopedScheduler use_{scheduler_};
  ScriptedServer server_;
  int starts_ = 0;
};

TEST_F(AuthorityGateResume, APendingGateIsCheckedAgainAfterTheSyncIntervalAndThenStartsTheRuntimeOnce) {
  auto held = gate();
  ASSERT_EQ(held->status().state, State::pending);
  auto resume = resumeOver(held);
  EXPECT_TRUE(resume->hasArmedRetryTimer());
  EXPECT_EQ(starts_, 0);

  const int before = server_.lookups;
  scheduler_.advance(kSyncInterval - std::chrono::seconds(1));
  EXPECT_EQ(server_.lookups, before) << "checked before the interval ended";
  scheduler_.advance(std::chrono::seconds(1));
  scheduler_.runUntilIdle();
  EXPECT_GT(server_.lookups, before);
  EXPECT_EQ(held->status().state, State::pending) << "still offline";
  EXPECT_TRUE(resume->hasArmedRetryTimer());

  server_.reachable = true;
  scheduler_.advance(kSyncInterval);
  scheduler_.runUntilIdle();
  EXPECT_EQ(held->status().state, State::notRequired);
  EXPECT_EQ(starts_, 1);
  EXPECT_FALSE(resume->hasArmedRetryTimer());
  scheduler_.advance(kSyncInterval * 3);
  scheduler_.runUntilIdle();
  EXPECT_EQ(starts_, 1);
  runTaskVirtual(scheduler_, resume->dispose());
}

TEST_F(AuthorityGateResume, AContainedGateWaitsForThePersonAndArmsNothing) {
  server_.reachable = true;
  server_.umkConflict = true;
  auto held = gate();
  ASSERT_EQ(held->status().state, State::contained);
  auto resume = resumeOver(held);
  EXPECT_FALSE(resume->hasArmedRetryTimer());
  const int before = server_.lookups;
  scheduler_.advance(kSyncInterval * 5);
  scheduler_.runUntilIdle();
  EXPECT_EQ(server_.lookups, before);
  EXPECT_EQ(starts_, 0);
  runTaskVirtual(scheduler_, resume->dispose());
}

}  // namespace
}  // namespace qv
