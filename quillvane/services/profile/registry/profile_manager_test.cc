#include "quillvane/services/profile/registry/profile_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/config/profile_id.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kA = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kB = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kC = "p_16fd2706-8baf-433b-82eb-8c7fada847da";

// A keyring answers later, not at once: every call waits, so operations of
// two managers can interleave between their read and their write.
class SlowSecureStorage final : public SecureStorage {
 public:
  Task<std::optional<std::string>> read(std::string key) override {
    co_await sleepFor(std::chrono::milliseconds(1));
    co_return co_await inner.read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    co_await sleepFor(std::chrono::milliseconds(1));
    co_await inner.write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return inner.remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner.readAll(); }

  test::InMemorySecureStorage inner;
};

class ProfileManagerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  void seed(const std::string& document) {
    run(storage_->write(kLocalProfileRegistryKey, document));
  }
  std::optional<std::string> stored() { return run(storage_->read(kLocalProfileRegistryKey)); }
  nlohmann::json storedJson() { return nlohmann::json::parse(*stored()); }

  template <class T>
  std::string expectFailure(Task<T> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  VirtualScheduler scheduler_;
  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
  ProfileManager manager_{storage_};
};

std::string v2(const std::string& mappings, const std::string& bootstrap = "null",
               const std::string& active = "null", const std::string& separate = "[]") {
  return R"({"version":2,"separate_principals":)" + separate + R"(,"profile_id_by_canonical_principal_id":)" +
         mappings + R"(,"bootstrap_profile_id":)" + bootstrap + R"(,"active_profile_id":)" + active +
         R"(,"legacy_state":"unknown"})";
}

std::string q(const std::string& text) { return "\"" + text + "\""; }

struct ReadCase {
  std::string name;
  std::optional<std::string> document;
  std::optional<std::string> error;  // none: it loads
  std::optional<std::string> bootstrap = std::nullopt;
  std::optional<std::string> active = std::nullopt;
};

class RegistryDocumentTest : public ProfileManagerTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RegistryDocumentTest, LoadsOrRefusesTheStoredDocument) {
  const ReadCase& c = GetParam();
  if (c.document) seed(*c.document);
  if (c.error) {
    try {
      run(manager_.load());
      FAIL() << "loaded";
    } catch (const FormatError& error) {
      EXPECT_EQ(error.what(), *c.error);
    }
    EXPECT_EQ(stored(), c.document) << "a malformed document is never touched";
    return;
  }
  LocalProfileRegistry registry = run(manager_.load());
  EXPECT_EQ(registry.bootstrapProfileId(), c.bootstrap);
  EXPECT_EQ(registry.activeProfileId(), c.active);
}

const std::string kAliasMappings = "{" + q("alice") + ":" + q(kA) + "," + q("bob") + ":" + q(kA) + "}";

INSTANTIATE_TEST_SUITE_P(
    Documents, RegistryDocumentTest,
    ::testing::Values(
        ReadCase{"NoDocument", std::nullopt, std::nullopt},
        ReadCase{"EmptyText", "", std::nullopt},
        ReadCase{"BootstrapAndMappedActive", v2("{" + q("alice") + ":" + q(kA) + "}", q(kB), q(kA)), std::nullopt,
                 kB, kA},
        ReadCase{"ActiveIsBootstrap", v2("{}", q(kB), q(kB)), std::nullopt, kB, kB},
        ReadCase{"VersionOneIgnoresBootstrap",
                 R"({"version":1,"profile_id_by_canonical_principal_id":{},"bootstrap_profile_id":)" + q(kB) + "}",
                 std::nullopt},
        ReadCase{"NotJson", "{", "Invalid profile registry."},
        ReadCase{"NotAnObject", "[]", "Invalid profile registry."},
        ReadCase{"UnknownVersion", R"({"version":3,"profile_id_by_canonical_principal_id":{}})",
                 "Invalid profile registry."},
        ReadCase{"VersionAsText", R"({"version":"2","profile_id_by_canonical_principal_id":{}})",
                 "Invalid profile registry."},
        ReadCase{"MappingsNotObject", v2("[]"), "Invalid profile registry mappings."},
        ReadCase{"BlankPrincipal", v2("{" + q("  ") + ":" + q(kA) + "}"), "Invalid profile registry mapping."},
        ReadCase{"UpperCaseId", v2("{" + q("alice") + ":" + q("p_0F8FAD5B-D9CB-469F-A165-70867728950E") + "}"),
                 "Invalid profile registry mapping."},
        ReadCase{"VersionOneUuid", v2("{" + q("alice") + ":" + q("p_c232ab00-9414-11ec-b3c8-9f6bdeced846") + "}"),
                 "Invalid profile registry mapping."},
        ReadCase{"NoPrefix", v2("{" + q("alice") + ":" + q(kA.substr(2)) + "}"), "Invalid profile registry mapping."},
        ReadCase{"TwoPrincipalsOneProfile", v2(kAliasMappings), "Profile registry aliases two principals."},
        ReadCase{"BootstrapIsMapped", v2("{" + q("alice") + ":" + q(kA) + "}", q(kA)),
                 "Invalid Default local profile in registry."},
        ReadCase{"BootstrapInvalid", v2("{}", q("p_x")), "Invalid Default local profile in registry."},
        ReadCase{"ActiveInvalid", v2("{}", "null", "7"), "Invalid active profile in registry."},
        ReadCase{"SeparateNotMapped", v2("{}", "null", "null", "[" + q("alice") + "]"),
                 "Invalid separate profile decisions."},
        ReadCase{"SeparateNotArray", v2("{}", "null", "null", "{}"), "Invalid separate profile decisions."}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProfileManagerTest, StaleActiveIdIsDroppedAndTheDocumentRewritten) {
  seed(v2("{" + q("alice") + ":" + q(kA) + "}", q(kB), q(kC)));
  EXPECT_EQ(run(manager_.load()).activeProfileId(), std::nullopt);
  nlohmann::json rewritten = storedJson();
  EXPECT_TRUE(rewritten["active_profile_id"].is_null());
  EXPECT_EQ(rewritten["bootstrap_profile_id"], kB);
}

TEST_F(ProfileManagerTest, EnsureBootstrapOnEmptyStoreWritesVersionTwoDocument) {
  ProfileManager manager(storage_, [] { return std::string("16fd2706-8baf-433b-82eb-8c7fada847da"); });
  EXPECT_EQ(run(manager.ensureBootstrapProfileId()), kC);
  EXPECT_EQ(*stored(), R"({"version":2,"separate_principals":[],"profile_id_by_canonical_principal_id":{},)"
                       R"("bootstrap_profile_id":")" + kC + R"(","active_profile_id":null,"legacy_state":"unknown"})");
  EXPECT_EQ(run(manager.ensureBootstrapProfileId()), kC);
}

TEST_F(ProfileManagerTest, WritingKeepsLegacyStateAndMappingOrder) {
  seed(R"({"version":2,"profile_id_by_canonical_principal_id":{"zed":")" + kA + R"(","amy":")" + kB +
       R"("},"legacy_state":"unassigned"})");
  run(manager_.markActiveProfile(kB));
  EXPECT_EQ(*stored(), R"({"version":2,"separate_principals":[],"profile_id_by_canonical_principal_id":{"zed":")" +
                           kA + R"(","amy":")" + kB + R"("},"bootstrap_profile_id":null,"active_profile_id":")" +
                           kB + R"(","legacy_state":"unassigned"})");
}

TEST_F(ProfileManagerTest, ResolveReturnsTheSameIdAndRecordsSeparation) {
  const std::string first = run(manager_.resolveOrCreateProfileId("alice"));
  EXPECT_TRUE(isValidProfileId(first));
  EXPECT_EQ(run(manager_.resolveOrCreateProfileId("alice")), first);
  EXPECT_TRUE(run(manager_.load()).separatePrincipals().empty());
  EXPECT_EQ(run(manager_.resolveOrCreateProfileId("alice", true)), first);
  EXPECT_THAT(run(manager_.load()).separatePrincipals(), ElementsAre("alice"));
  EXPECT_NE(run(manager_.resolveOrCreateProfileId(" alice ")), first) << "principals are stored untrimmed";
}

TEST_F(ProfileManagerTest, BlankPrincipalIsAnArgumentError) {
  auto expectArgumentError = [&](auto task) {
    try {
      run(std::move(task));
      ADD_FAILURE() << "accepted a blank principal";
    } catch (const ProfileArgumentError& error) {
      EXPECT_EQ(error.name(), "canonicalPrincipalId");
      EXPECT_EQ(error.message(), "must be a non-empty canonical principal identity");
    }
  };
  expectArgumentError(manager_.resolveOrCreateProfileId(" \t"));
  expectArgumentError(manager_.assignBootstrapProfileToPrincipal(""));
  expectArgumentError(manager_.replaceEmptyMappingWithBootstrap("  ", kA));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(ProfileManagerTest, AssigningBootstrapMovesItToThePrincipalOnce) {
  const std::string bootstrap = run(manager_.ensureBootstrapProfileId());
  run(manager_.assignBootstrapProfileToPrincipal("alice"));
  LocalProfileRegistry registry = run(manager_.load());
  EXPECT_THAT(registry.profileIdByCanonicalPrincipalId(), ElementsAre(Pair("alice", bootstrap)));
  EXPECT_EQ(registry.bootstrapProfileId(), std::nullopt);
  EXPECT_EQ(expectFailure(manager_.assignBootstrapProfileToPrincipal("bob")), "Default local profile does not exist.");
  EXPECT_NE(run(manager_.ensureBootstrapProfileId()), bootstrap);
}

TEST_F(ProfileManagerTest, AssigningBootstrapRefusesAPrincipalWithAnotherProfile) {
  seed(v2("{" + q("alice") + ":" + q(kA) + "}", q(kB)));
  const std::string before = *stored();
  EXPECT_EQ(expectFailure(manager_.assignBootstrapProfileToPrincipal("alice")),
            "Canonical principal already has another profile.");
  EXPECT_EQ(*stored(), before);
}

struct ReplaceCase {
  std::string name;
  std::string active;  // JSON
  std::optional<std::string> activeAfter;
};

class ReplaceMappingTest : public ProfileManagerTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceMappingTest, ActiveFollowsOnlyWhenItWasThePreviousProfile) {
  seed(v2("{" + q("alice") + ":" + q(kA) + "," + q("bob") + ":" + q(kC) + "}", q(kB), GetParam().active));
  run(manager_.replaceEmptyMappingWithBootstrap("alice", kA));
  LocalProfileRegistry registry = run(manager_.load());
  EXPECT_EQ(registry.profileIdFor("alice"), kB);
  EXPECT_EQ(registry.bootstrapProfileId(), std::nullopt);
  EXPECT_EQ(registry.activeProfileId(), GetParam().activeAfter);
}

INSTANTIATE_TEST_SUITE_P(Active, ReplaceMappingTest,
                         ::testing::Values(ReplaceCase{"WasPrevious", q(kA), kB},
                                           ReplaceCase{"WasOther", q(kC), kC},
                                           ReplaceCase{"WasBootstrap", q(kB), kB},
                                           ReplaceCase{"None", "null", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ProfileManagerTest, ReplaceMappingRefusesChangedMappingOrMissingBootstrap) {
  seed(v2("{" + q("alice") + ":" + q(kA) + "}"));
  EXPECT_EQ(expectFailure(manager_.replaceEmptyMappingWithBootstrap("alice", kC)),
            "Canonical profile mapping changed during repair.");
  EXPECT_EQ(expectFailure(manager_.replaceEmptyMappingWithBootstrap("alice", kA)),
            "No distinct bootstrap profile is available.");
}

TEST_F(ProfileManagerTest, MarkActiveReportsObservationsAndAcceptsUnmappedBootstrap) {
  seed(v2("{}", q(kB)));
  std::vector<std::pair<StartupProfileObservation, bool>> seen;
  run(manager_.markActiveProfile(kB, [&](StartupProfileObservation o, bool v) { seen.emplace_back(o, v); }));
  EXPECT_EQ(run(manager_.load()).activeProfileId(), kB);
  using O = StartupProfileObservation;
  EXPECT_THAT(seen, ElementsAre(Pair(O::activationAttempted, true), Pair(O::activationRegistryHasBootstrap, true),
                                Pair(O::selectedRegistered, true), Pair(O::activationReturned, true)));

  seen.clear();
  EXPECT_EQ(expectFailure(manager_.markActiveProfile(kA, [&](O o, bool v) { seen.emplace_back(o, v); })),
            "Cannot activate an unregistered local profile.");
  EXPECT_THAT(seen, ElementsAre(Pair(O::activationAttempted, true), Pair(O::activationRegistryHasBootstrap, true),
                                Pair(O::selectedRegistered, false)));
  run(manager_.clearActiveProfile());
  EXPECT_EQ(run(manager_.load()).activeProfileId(), std::nullopt);
}

// Counts the writes that reach the store.
class WriteCountingSecureStorage final : public SecureStorage {
 public:
  Task<std::optional<std::string>> read(std::string key) override { return inner.read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override {
    ++writes;
    return inner.write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return inner.remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner.readAll(); }

  test::InMemorySecureStorage inner;
  int writes = 0;
};

struct MarkActiveWriteCase {
  std::string name;
  std::string stored;
  std::string profile;
  int writes;
};

class MarkActiveWriteTest : public ::testing::TestWithParam<MarkActiveWriteCase> {};

// A start marks the profile the registry already names: nothing to write.
// Anything else the write would change in the stored text still goes out.
TEST_P(MarkActiveWriteTest, WritesOnlyWhenTheDocumentWouldChange) {
  const MarkActiveWriteCase& c = GetParam();
  VirtualScheduler scheduler;
  auto storage = std::make_shared<WriteCountingSecureStorage>();
  runTaskVirtual(scheduler, storage->inner.write(kLocalProfileRegistryKey, c.stored));
  ProfileManager manager(storage);
  std::vector<StartupProfileObservation> seen;
  runTaskVirtual(scheduler,
                 manager.markActiveProfile(c.profile, [&](StartupProfileObservation o, bool) { seen.push_back(o); }));

  EXPECT_EQ(storage->writes, c.writes);
  EXPECT_EQ(seen.back(), StartupProfileObservation::activationReturned);
  const std::optional<std::string> after = runTaskVirtual(scheduler, storage->inner.read(kLocalProfileRegistryKey));
  EXPECT_EQ(LocalProfileRegistry::fromJsonString(after).activeProfileId(), c.profile);
  EXPECT_EQ(*after, LocalProfileRegistry::fromJsonString(after).toJsonString());
}

const std::string kAliceAndBootstrap = "{" + q("alice") + ":" + q(kA) + "}";

INSTANTIATE_TEST_SUITE_P(
    Starts, MarkActiveWriteTest,
    ::testing::Values(MarkActiveWriteCase{"SameProfileAgain", v2(kAliceAndBootstrap, q(kB), q(kB)), kB, 0},
                      MarkActiveWriteCase{"MappedProfileAgain", v2(kAliceAndBootstrap, q(kB), q(kA)), kA, 0},
                      MarkActiveWriteCase{"SwitchToAnother", v2(kAliceAndBootstrap, q(kB), q(kA)), kB, 1},
                      MarkActiveWriteCase{"NoneActiveYet", v2(kAliceAndBootstrap, q(kB)), kB, 1},
                      MarkActiveWriteCase{"SameProfileInAnOlderShape",
                                          R"({"version":1,"profile_id_by_canonical_principal_id":)" +
                                              kAliceAndBootstrap + R"(,"active_profile_id":)" + q(kA) + "}",
                                          kA, 1},
                      MarkActiveWriteCase{"StaleActiveDroppedThenMarked", v2(kAliceAndBootstrap, q(kB), q(kC)), kB,
                                          2}),
    [](const auto& info) { return info.param.name; });

TEST(MarkActiveWriteSequenceTest, ARepeatedStartWritesNothingAndASwitchStillWrites) {
  VirtualScheduler scheduler;
  auto storage = std::make_shared<WriteCountingSecureStorage>();
  ProfileManager manager(storage);
  const std::string bootstrap = runTaskVirtual(scheduler, manager.ensureBootstrapProfileId());
  const std::string alice = runTaskVirtual(scheduler, manager.resolveOrCreateProfileId("alice"));
  runTaskVirtual(scheduler, manager.markActiveProfile(bootstrap));
  const int afterFirstStart = storage->writes;
  runTaskVirtual(scheduler, manager.markActiveProfile(bootstrap));
  runTaskVirtual(scheduler, ProfileManager(storage).markActiveProfile(bootstrap));
  EXPECT_EQ(storage->writes, afterFirstStart);
  runTaskVirtual(scheduler, manager.markActiveProfile(alice));
  EXPECT_EQ(storage->writes, afterFirstStart + 1);
  EXPECT_EQ(runTaskVirtual(scheduler, manager.load()).activeProfileId(), alice);
  runTaskVirtual(scheduler, manager.clearActiveProfile());
  runTaskVirtual(scheduler, manager.markActiveProfile(alice));
  EXPECT_EQ(runTaskVirtual(scheduler, manager.load()).activeProfileId(), alice);
}

TEST_F(ProfileManagerTest, FailedOperationDoesNotBlockTheNextOne) {
  seed(v2(kAliasMappings));
  EXPECT_EQ(expectFailure(manager_.clearActiveProfile()), "Profile registry aliases two principals.");
  seed("");
  EXPECT_TRUE(isValidProfileId(run(manager_.ensureBootstrapProfileId())));
}

TEST_F(ProfileManagerTest, StoreErrorsPropagateUnchanged) {
  storage_->failWith(std::make_exception_ptr(std::runtime_error("KeyringLocked")));
  EXPECT_EQ(expectFailure(manager_.clearActiveProfile()), "KeyringLocked");
}

Task<void> resolveAll(ProfileManager& manager, std::vector<std::string> principals) {
  for (auto& principal : principals) co_await manager.resolveOrCreateProfileId(principal);
}

TEST(ProfileManagerConcurrencyTest, TwoManagersOverOneStoreLoseNoUpdate) {
  VirtualScheduler scheduler;
  auto storage = std::make_shared<SlowSecureStorage>();
  ProfileManager first(storage);
  ProfileManager second(storage);
  std::vector<Task<void>> work;
  work.push_back(resolveAll(first, {"alice", "carol", "erin"}));
  work.push_back(resolveAll(second, {"bob", "dave", "frank"}));
  work.push_back([](ProfileManager& m) -> Task<void> { co_await m.ensureBootstrapProfileId(); }(second));
  runTaskVirtual(scheduler, whenAll(std::move(work)));

  LocalProfileRegistry registry = runTaskVirtual(scheduler, first.load());
  EXPECT_EQ(registry.profileIdByCanonicalPrincipalId().size(), 6u);
  EXPECT_EQ(registry.profileIds().size(), 6u);
  EXPECT_TRUE(registry.bootstrapProfileId().has_value());
}

}  // namespace
}  // namespace qv
