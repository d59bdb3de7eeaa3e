#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/profile/legacy_import/legacy_import_test_support.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane_crypto/base64url.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using State = ProfileActivationState;

std::string tokenFor(const std::string& principal) {
  const std::string claims = R"({"sub":")" + principal + R"(","exp":4102444800})";
  return "eyJhbGciOiJIUzI1NiJ9." + crypto::b64UrlNoPad(crypto::asBytes(claims)) + ".c2lnbmF0dXJl";
}

LegacyOwnershipEvidence owners(std::set<std::string> ids) { return {std::move(ids)}; }

class SessionBootstrapTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return world_.run(std::move(task));
  }
  LocalProfileRegistry registry() { return run(ProfileManager(world_.store).load()); }

  // The default local profile after a first start, holding one tracked Epoch.
  std::string defaultProfileWithTrackedData() {
    const std::string id = run(bootstrap_.initializeDefaultLocalProfile());
    test::createEntryDatabase(world_.profileDir(id) / "local.sqlite", 1);
    run(ProfileManager(world_.store).markActiveProfile(id));
    return id;
  }
  // An account's own profile, made before the default local data was proven.
  std::string mappedCleanProfile(const std::string& principal) {
    const std::string id = run(ProfileManager(world_.store).resolveOrCreateProfileId(principal));
    run(world_.makeService().createCleanProfile(id));
    return id;
  }
  bool hasNeverBoundEvidence(const std::string& profile) {
    PersonalRemoteBindingEvidenceStore evidence(profile,
                                                std::make_shared<ProfileScopedSecureStorage>(profile, world_.store));
    return run(evidence.read()).has_value();
  }

  test::LegacyWorld world_;
  ProfileSessionBootstrap bootstrap_{ProfileManager(world_.store), ProfileIdentityResolver(), world_.makeService()};
};

TEST_F(SessionBootstrapTest, DefaultLocalProfileIsStableAcrossStarts) {
  const std::string first = run(bootstrap_.initializeDefaultLocalProfile());
  EXPECT_EQ(run(bootstrap_.initializeDefaultLocalProfile()), first);
  EXPECT_EQ(registry().bootstrapProfileId(), first);
  EXPECT_TRUE(fs::is_directory(world_.profileDir(first)));
  EXPECT_TRUE(run(world_.makeService().wasInitializedWithoutLegacyState(first)));
  EXPECT_TRUE(hasNeverBoundEvidence(first));
}

TEST_F(SessionBootstrapTest, FirstSignInOnFreshInstallationHandsDefaultProfileToAccount) {
  const std::string local = run(bootstrap_.initializeDefaultLocalProfile());
  EXPECT_EQ(run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), false, {})),
            ProfileActivationResult::attached(local));
  LocalProfileRegistry after = registry();
  EXPECT_EQ(after.profileIdFor("alice"), local);
  EXPECT_EQ(after.activeProfileId(), local);
  EXPECT_FALSE(after.bootstrapProfileId());
  const std::string next = run(bootstrap_.initializeDefaultLocalProfile());
  EXPECT_NE(next, local);
}

TEST_F(SessionBootstrapTest, TrackedDataWithoutOwnerAsksForAdoptionAndChangesNothing) {
  const std::string local = defaultProfileWithTrackedData();
  const LocalProfileRegistry before = registry();
  EXPECT_EQ(run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), true, {})),
            ProfileActivationResult::adoptionRequired(local));
  EXPECT_EQ(registry(), before);
}

struct OwnershipCase {
  std::string name;
  std::set<std::string> evidence;
  bool handsDefaultToAccount;
};

class OwnershipTest : public SessionBootstrapTest, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(OwnershipTest, TrackedDataGoesToItsProvenOwnerOnly) {
  const std::string local = defaultProfileWithTrackedData();
  ProfileActivationResult result =
      run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), true, owners(GetParam().evidence)));
  LocalProfileRegistry after = registry();
  ASSERT_EQ(result.state, State::attached);
  EXPECT_EQ(after.profileIdFor("alice"), result.profileId);
  EXPECT_EQ(after.activeProfileId(), result.profileId);
  if (GetParam().handsDefaultToAccount) {
    EXPECT_EQ(result.profileId, local);
    EXPECT_FALSE(after.bootstrapProfileId());
  } else {
    EXPECT_NE(result.profileId, local);
    EXPECT_EQ(after.bootstrapProfileId(), local);
    EXPECT_EQ(test::epochCount(world_.profileDir(local) / "local.sqlite"), 1);
    EXPECT_TRUE(fs::is_regular_file(world_.profileDir(*result.profileId) / "prefs" / "state.json"));
    EXPECT_TRUE(hasNeverBoundEvidence(*result.profileId));
  }
}

INSTANTIATE_TEST_SUITE_P(Evidence, OwnershipTest,
                         ::testing::Values(OwnershipCase{"ExactlyThisPrincipal", {"alice"}, true},
                                           OwnershipCase{"AnotherPrincipal", {"bob"}, false},
                                           OwnershipCase{"SeveralPrincipals", {"alice", "bob"}, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionBootstrapTest, EmptyMappedProfileGivesWayToProvenDefaultData) {
  const std::string mapped = mappedCleanProfile("alice");
  const std::string local = defaultProfileWithTrackedData();
  EXPECT_EQ(run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), true, owners({"alice"}))),
            ProfileActivationResult::attached(local));
  LocalProfileRegistry after = registry();
  EXPECT_EQ(after.profileIdFor("alice"), local);
  EXPECT_EQ(after.activeProfileId(), local);
  EXPECT_FALSE(after.bootstrapProfileId());
}

struct MappedCase {
  std::string name;
  bool mappedHoldsEpochs;
  std::set<std::string> evidence;
};

class MappedProfileKeptTest : public SessionBootstrapTest, public ::testing::WithParamInterface<MappedCase> {};

TEST_P(MappedProfileKeptTest, AccountKeepsItsOwnProfile) {
  const std::string mapped = mappedCleanProfile("alice");
  if (GetParam().mappedHoldsEpochs) test::createEntryDatabase(world_.profileDir(mapped) / "local.sqlite", 1);
  const std::string local = defaultProfileWithTrackedData();
  EXPECT_EQ(run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), true, owners(GetParam().evidence))),
            ProfileActivationResult::attached(mapped));
  LocalProfileRegistry after = registry();
  EXPECT_EQ(after.profileIdFor("alice"), mapped);
  EXPECT_EQ(after.activeProfileId(), mapped);
  EXPECT_EQ(after.bootstrapProfileId(), local);
}

INSTANTIATE_TEST_SUITE_P(Mappings, MappedProfileKeptTest,
                         ::testing::Values(MappedCase{"MappedProfileHoldsData", true, {"alice"}},
                                           MappedCase{"DefaultDataUnproven", false, {}},
                                           MappedCase{"DefaultDataSomebodyElses", false, {"bob"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionBootstrapTest, KeepingDataApartGivesOneSeparateProfileForGood) {
  const std::string local = defaultProfileWithTrackedData();
  ProfileActivationResult first = run(bootstrap_.attachWithoutAdoption(tokenFor("alice")));
  ProfileActivationResult second = run(bootstrap_.attachWithoutAdoption(tokenFor("alice")));
  ASSERT_EQ(first.state, State::attached);
  EXPECT_EQ(second, first);
  EXPECT_NE(first.profileId, local);
  EXPECT_TRUE(registry().isSeparate("alice"));
  // Even proven default data is never offered to a principal that kept apart.
  EXPECT_EQ(run(bootstrap_.attachAfterAuthentication(tokenFor("alice"), true, owners({"alice"}))), first);
  EXPECT_EQ(registry().bootstrapProfileId(), local);
}

TEST_F(SessionBootstrapTest, ConsentAdoptsUnprovenDefaultData) {
  const std::string local = defaultProfileWithTrackedData();
  EXPECT_EQ(run(bootstrap_.adoptAfterExplicitConsent(tokenFor("alice"), true, {})),
            ProfileActivationResult::attached(local));
  LocalProfileRegistry after = registry();
  EXPECT_EQ(after.profileIdFor("alice"), local);
  EXPECT_EQ(after.activeProfileId(), local);
}

struct StaleConsentCase {
  std::string name;
  bool runtimeState;
  std::set<std::string> evidence;
};

class StaleConsentTest : public SessionBootstrapTest, public ::testing::WithParamInterface<StaleConsentCase> {};

TEST_P(StaleConsentTest, RefusesWhenDataNoLongerAwaitsTheDecision) {
  run(bootstrap_.initializeDefaultLocalProfile());
  const LocalProfileRegistry before = registry();
  try {
    run(bootstrap_.adoptAfterExplicitConsent(tokenFor("alice"), GetParam().runtimeState, owners(GetParam().evidence)));
    FAIL() << "no error";
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "Default local state is no longer available for adoption.");
  }
  EXPECT_EQ(registry(), before);
}

INSTANTIATE_TEST_SUITE_P(Changes, StaleConsentTest,
                         ::testing::Values(StaleConsentCase{"DataGone", false, {}},
                                           StaleConsentCase{"NowProven", true, {"alice"}},
                                           StaleConsentCase{"NowSomebodyElses", true, {"bob"}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionBootstrapTest, RestoresDefaultProfileWhoseDataProvesTheTokensOwner) {
  const std::string local = defaultProfileWithTrackedData();
  EXPECT_EQ(run(bootstrap_.restoreDefaultAfterAuthenticationProof(tokenFor("alice"), owners({"alice"}))),
            ProfileActivationResult::attached(local));
  LocalProfileRegistry after = registry();
  EXPECT_EQ(after.profileIdFor("alice"), local);
  EXPECT_EQ(after.activeProfileId(), local);
}

TEST_F(SessionBootstrapTest, RestoresDefaultProfileWhenNoProfileIsActive) {
  const std::string local = run(bootstrap_.initializeDefaultLocalProfile());
  ASSERT_FALSE(registry().activeProfileId());
  EXPECT_EQ(run(bootstrap_.restoreDefaultAfterAuthenticationProof(tokenFor("alice"), owners({"alice"}))),
            ProfileActivationResult::attached(local));
}

struct NoRestoreCase {
  std::string name;
  std::set<std::string> evidence;
  bool otherProfileActive;
  bool principalMapped;
};

class NoRestoreTest : public SessionBootstrapTest, public ::testing::WithParamInterface<NoRestoreCase> {};

TEST_P(NoRestoreTest, StaysSignedOutAndChangesNothing) {
  defaultProfileWithTrackedData();
  if (GetParam().otherProfileActive) {
    run(ProfileManager(world_.store).markActiveProfile(mappedCleanProfile("bob")));
  }
  if (GetParam().principalMapped) mappedCleanProfile("alice");
  const LocalProfileRegistry before = registry();
  EXPECT_EQ(run(bootstrap_.restoreDefaultAfterAuthenticationProof(tokenFor("alice"), owners(GetParam().evidence))),
            ProfileActivationResult::signedOut());
  EXPECT_EQ(registry(), before);
}

INSTANTIATE_TEST_SUITE_P(Conditions, NoRestoreTest,
                         ::testing::Values(NoRestoreCase{"AnotherProfileActive", {"alice"}, true, false},
                                           NoRestoreCase{"NoEvidence", {}, false, false},
                                           NoRestoreCase{"AnotherOwner", {"bob"}, false, false},
                                           NoRestoreCase{"SeveralOwners", {"alice", "bob"}, false, false},
                                           NoRestoreCase{"PrincipalHasItsOwnProfile", {"alice"}, false, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SessionBootstrapTest, RestoreWithoutDefaultProfileStaysSignedOut) {
  EXPECT_EQ(run(bootstrap_.restoreDefaultAfterAuthenticationProof(tokenFor("alice"), owners({"alice"}))),
            ProfileActivationResult::signedOut());
  EXPECT_EQ(registry(), LocalProfileRegistry());
}

TEST_F(SessionBootstrapTest, MalformedTokenChangesNothing) {
  const std::string malformed = "not-a-token";
  EXPECT_THROW(run(bootstrap_.attachAfterAuthentication(malformed, false, {})), FormatError);
  EXPECT_THROW(run(bootstrap_.adoptAfterExplicitConsent(malformed, true, {})), FormatError);
  EXPECT_THROW(run(bootstrap_.attachWithoutAdoption(malformed)), FormatError);
  EXPECT_THROW(run(bootstrap_.restoreDefaultAfterAuthenticationProof(malformed, {})), FormatError);
  EXPECT_EQ(registry(), LocalProfileRegistry());
  EXPECT_FALSE(fs::exists(world_.paths.migrationRoot()));
}

}  // namespace
}  // namespace qv
