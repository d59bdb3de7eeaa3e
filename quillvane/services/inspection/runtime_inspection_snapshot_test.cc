#include "quillvane/services/inspection/runtime_inspection_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/async/completer.h"
#include "base/async/errors.h"
#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"

namespace qv {
namespace {

using OrderedJson = nlohmann::ordered_json;

class KeyringLocked : public std::runtime_error {
 public:
  KeyringLocked() : std::runtime_error("secret detail that must not be shown") {}
};

std::function<Task<bool>()> answer(bool value) {
  return [value]() -> Task<bool> { return [](bool v) -> Task<bool> { co_return v; }(value); };
}

Task<bool> failKeyring() {
  throw KeyringLocked();
  co_return false;
}

class RuntimeInspectionSnapshotTest : public ::testing::Test {
 protected:
  RuntimeInspectionSnapshotTest() {
    session.generation = 4;
    session.ready = true;
    session.authenticated = true;
    session.phase = "ready";
    session.attachedProfileId = "p_1";
    session.canonicalPrincipalId = "principal-9";

    readings.databasePath = "/data/p_1/quillvane.sqlite";
    readings.metaDatabasePath = "/data/p_1/meta.sqlite";
    readings.user = RuntimeInspectionReadings::User{"local-3", std::string("  canon-3 ")};
    readings.profileScopedSecureStorage = true;
    readings.secureStorageProfileId = "p_1";
    readings.captureEnabled = [] { return true; };
    readings.localSetupComplete = answer(true);
    readings.httpEnabled = answer(true);
    readings.httpActive = answer(false);
    readings.filesystemRoot = []() -> Task<std::optional<std::string>> {
      return []() -> Task<std::optional<std::string>> { co_return std::nullopt; }();
    };
    readings.secureBookmarkPresent = answer(false);
    readings.encryptionEnabled = answer(true);
    readings.encryptionPreferenceEnabled = answer(true);
    readings.encryptionForced = answer(false);
  }

  RuntimeInspectionSources sources() {
    RuntimeInspectionSources s;
    s.session = [this] { return session; };
    s.resolve = [this] { return readings; };
    s.navigation = [] { return OrderedJson{{"schema", 1}}; };
    s.now = [] { return Instant::fromMicros(1735689600123456); };
    return s;
  }

  OrderedJson read() { return runTaskVirtual(scheduler, readQaRuntimeSnapshot(sources())); }

  VirtualScheduler scheduler;
  RuntimeSessionView session;
  RuntimeInspectionReadings readings;
};

TEST_F(RuntimeInspectionSnapshotTest, DocumentHasEveryMemberInOrder) {
  const OrderedJson document = read();
  const std::string expected =
      R"({"observedAt":"2025-01-01T00:00:00.123456Z","pid":)" + std::to_string(::getpid()) +
      R"(,"session":{"generation":4,"ready":true,"transitioning":false,"authenticated":true,"stage":"ready",)"
      R"("failureType":null},"profile":{"id":"p_1"},)"
      R"("paths":{"database":"/data/p_1/quillvane.sqlite","metaDatabase":"/data/p_1/meta.sqlite"},)"
      R"("identity":{"localSystemUserId":"local-3","canonicalSystemUserId":"canon-3"},)"
      R"("credentials":{"provider":"profile_scoped_secure_storage","profileId":"p_1"},)"
      R"("tracking":{"captureEnabled":true},"navigation":{"schema":1},"access":{"localSetupComplete":true},)"
      R"("sync":{"httpEnabled":true,"httpActive":false,"filesystemRoot":null,"secureBookmarkPresent":false},)"
      R"("encryption":{"enabled":true,"persistentPreference":true,"forced":false},"unavailable":{}})";
  EXPECT_EQ(document.dump(), expected);
}

TEST_F(RuntimeInspectionSnapshotTest, FailedCredentialReadingBecomesNullAndIsListed) {
  readings.httpActive = [] { return failKeyring(); };
  readings.localSetupComplete = [] { return failKeyring(); };
  const OrderedJson document = read();
  EXPECT_TRUE(document["sync"]["httpActive"].is_null());
  EXPECT_TRUE(document["access"]["localSetupComplete"].is_null());
  EXPECT_EQ(document["unavailable"].dump(),
            R"({"access.localSetupComplete":"KeyringLocked","sync.httpActive":"KeyringLocked"})");
  EXPECT_EQ(document["sync"]["httpEnabled"], true);
  EXPECT_EQ(document["encryption"]["enabled"], true);
}

// A session without capture, key or sync services yet: nothing may read as a
// measured false.
TEST_F(RuntimeInspectionSnapshotTest, ReadingsOfAbsentServicesAreListedAsUnavailable) {
  RuntimeInspectionReadings bare;
  bare.databasePath = readings.databasePath;
  bare.metaDatabasePath = readings.metaDatabasePath;
  readings = bare;
  const OrderedJson document = read();
  EXPECT_EQ(document["tracking"].dump(), R"({"captureEnabled":null})");
  EXPECT_EQ(document["access"].dump(), R"({"localSetupComplete":null})");
  EXPECT_EQ(document["sync"].dump(),
            R"({"httpEnabled":null,"httpActive":null,"filesystemRoot":null,"secureBookmarkPresent":null})");
  EXPECT_EQ(document["encryption"].dump(), R"({"enabled":null,"persistentPreference":null,"forced":null})");
  const OrderedJson& unavailable = document["unavailable"];
  for (const char* name : {"tracking.captureEnabled", "access.localSetupComplete", "sync.httpEnabled",
                           "sync.httpActive", "sync.filesystemRoot", "sync.secureBookmarkPresent",
                           "encryption.enabled", "encryption.persistentPreference", "encryption.forced"}) {
    EXPECT_EQ(unavailable.value(name, ""), "ServiceNotRegisteredError") << name;
  }
  EXPECT_EQ(unavailable.size(), 9u);
}

TEST_F(RuntimeInspectionSnapshotTest, FailedPlainReadingFailsTheObservation) {
  readings.httpEnabled = [] { return failKeyring(); };
  EXPECT_THROW(read(), KeyringLocked);
}

TEST_F(RuntimeInspectionSnapshotTest, IdentityFallsBackToCanonicalPrincipal) {
  struct Case {
    std::optional<RuntimeInspectionReadings::User> user;
    std::optional<std::string> principal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {RuntimeInspectionReadings::User{"local-3", std::string("   ")}, "principal-9",
       R"({"localSystemUserId":"local-3","canonicalSystemUserId":"principal-9"})"},
      {RuntimeInspectionReadings::User{"local-3", std::nullopt}, "principal-9",
       R"({"localSystemUserId":"local-3","canonicalSystemUserId":"principal-9"})"},
      {std::nullopt, std::nullopt, R"({"localSystemUserId":null,"canonicalSystemUserId":null})"},
  };
  for (const Case& c : cases) {
    readings.user = c.user;
    session.canonicalPrincipalId = c.principal;
    EXPECT_EQ(read()["identity"].dump(), c.expected);
  }
}

TEST_F(RuntimeInspectionSnapshotTest, DeviceStorageHasNoProfile) {
  readings.profileScopedSecureStorage = false;
  EXPECT_EQ(read()["credentials"].dump(), R"({"provider":"device_secure_storage","profileId":null})");
}

TEST_F(RuntimeInspectionSnapshotTest, FailureTypeIsTheLastPieceOfTheFailureText) {
  session.transitionFailure = "initializing account services: qv::ApiException";
  EXPECT_EQ(read()["session"]["failureType"], "ApiException");
  session.transitionFailure = "selecting profile:  TimeoutError ";
  EXPECT_EQ(read()["session"]["failureType"], "TimeoutError");
}

TEST_F(RuntimeInspectionSnapshotTest, ObservationDuringTransitionFails) {
  for (auto change : std::vector<std::function<void()>>{[this] { session.transitioning = true; },
                                                        [this] { session.ready = false; }}) {
    session.transitioning = false;
    session.ready = true;
    change();
    EXPECT_THROW(read(), SessionTransitionObservationError);
  }
}

TEST_F(RuntimeInspectionSnapshotTest, TransitionDuringObservationFails) {
  Completer<bool> gate;
  readings.httpActive = [&gate] { return gate.future(); };
  std::optional<std::exception_ptr> outcome;
  ScopedScheduler use(scheduler);
  auto observe = [](RuntimeInspectionSources s, std::optional<std::exception_ptr>* out) -> Task<void> {
    try {
      Task<OrderedJson> observation = readQaRuntimeSnapshot(std::move(s));
      co_await std::move(observation);
      *out = nullptr;
    } catch (...) {
      *out = std::current_exception();
    }
  };
  ::qv::testing::Spawned run(observe(sources(), &outcome));
  session.generation = 5;
  gate.complete(true);
  scheduler.runUntilIdle();
  ASSERT_TRUE(run.done());
  ASSERT_TRUE(outcome.has_value() && *outcome);
  EXPECT_THROW(std::rethrow_exception(*outcome), SessionTransitionObservationError);
}

TEST(InspectionFailureTypeNameTest, NamesTheUnqualifiedClass) {
  EXPECT_EQ(inspectionFailureTypeName(std::make_exception_ptr(TimeoutError())), "TimeoutError");
  EXPECT_EQ(inspectionFailureTypeName(std::make_exception_ptr(std::runtime_error("x"))), "runtime_error");
  EXPECT_EQ(inspectionFailureTypeName(std::make_exception_ptr(42)), "unknown");
}

}  // namespace
}  // namespace qv
