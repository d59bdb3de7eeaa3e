// Whether a device about to set up Personal Access is first offered its
// earlier access methods: what counts as one, how each source is counted
// (a failing one as none) and when the offer is made, over a real key
// manager, entry database and loopback backend.
#include "quillvane/screens/encryption_settings/personal_access_bootstrap.h"

#include <gtest/gtest.h>

#include "base/ids/uuid.h"
#include "quillvane/di/service_container.h"
#include "quillvane/screens/encryption_settings/testing/setup_world.h"

namespace qv::encryption_settings {
namespace {

using test::SetupWorld;

crypto::KeyWrapRecord wrapOf(std::string type, std::string scope = "umk", std::string id = generateUuidV4()) {
  crypto::KeyWrapRecord wrap;
  wrap.wrapId = std::move(id);
  wrap.keyId = "kid";
  wrap.scope = std::move(scope);
  wrap.wrapType = std::move(type);
  return wrap;
}

TEST(PersonalAccessBootstrap, OnlyUmkWrapsOfAPersonsMethodWithAUuidIdCount) {
  struct Case {
    crypto::KeyWrapRecord wrap;
    bool counts;
  };
  const std::vector<Case> cases{
      {wrapOf("recovery"), true},
      {wrapOf("recovery_password"), true},
      {wrapOf("passkey"), true},
      {wrapOf("webauthn-prf"), true},
      {wrapOf("device"), false},
      {wrapOf("umk_keypair"), false},
      {wrapOf("recovery", "tk"), false},
      {wrapOf("recovery", "umk", "not-a-uuid"), false},
      {wrapOf("recovery", "umk", "3B241101-E2BB-4255-8CAF-4136C566A962"), true},
      {wrapOf("recovery", "umk", "3b241101-e2bb-9255-8caf-4136c566a962"), false},
      {wrapOf("recovery", "umk", "3b241101-e2bb-4255-7caf-4136c566a962"), false},
      {wrapOf("recovery", "umk", "00000000-0000-0000-0000-000000000000"), true},
      {wrapOf("recovery", "umk", "ffffffff-ffff-ffff-ffff-ffffffffffff"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isUmkRecoveryCandidate(c.wrap), c.counts) << c.wrap.wrapType << " " << c.wrap.scope << " " << c.wrap.wrapId;
  }
}

TEST(PersonalAccessBootstrap, DescribeSourcesNamesTheSourcesInOrder) {
  struct Case {
    PersonalAccessBootstrapAvailability found;
    const char* text;
  };
  const std::vector<Case> cases{
      {{0, 0, 0}, "another device"},
      {{0, 0, 2}, "local backup"},
      {{1, 0, 0}, "your account"},
      {{0, 3, 1}, "filesystem sync and local backup"},
      {{1, 1, 1}, "your account, filesystem sync and local backup"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.found.describeSources(), c.text);
  const std::string opening = "A saved access method was found in local backup. We haven\u2019t verified";
  EXPECT_EQ(personalAccessBootstrapChoiceText({0, 0, 1}).rfind(opening, 0), 0u);
}

TEST(PersonalAccessBootstrap, AFailingSourceCountsNoneAndLeavesOneTraceLine) {
  auto sink = std::make_shared<keys::test::LinesSink>();
  PersonalAccessBootstrapSources sources;
  sources.log = std::make_shared<AppLogger>(LogLevel::trace, sink);
  sources.serverWraps = []() -> Task<std::vector<crypto::KeyWrapRecord>> {
    throw std::runtime_error("server away");
    co_return std::vector<crypto::KeyWrapRecord>{};
  };
  int folderReads = 0;
  sources.folderWraps = [&](const std::string&) {
    ++folderReads;
    return std::vector<crypto::KeyWrapRecord>{wrapOf("recovery")};
  };
  sources.localWraps = []() -> Task<std::vector<crypto::KeyWrapRecord>> {
    co_return std::vector<crypto::KeyWrapRecord>{wrapOf("recovery"), wrapOf("device"), wrapOf("recovery_password")};
  };
  PersonalAccessBootstrapAvailability found = runTask(detectPersonalAccessBootstrapAvailability(sources, std::nullopt));
  EXPECT_EQ(found.serverWrapCount, 0);
  EXPECT_EQ(found.filesystemWrapCount, 0);
  EXPECT_EQ(found.localWrapCount, 2);
  EXPECT_EQ(folderReads, 0) << "no folder, no read";
  EXPECT_TRUE(sink->contains("[Access Setup] Failed to inspect server UMK wraps for bootstrap detection: "));
  EXPECT_EQ(sink->lines.size(), 1u);
  found = runTask(detectPersonalAccessBootstrapAvailability(sources, std::string()));
  EXPECT_EQ(folderReads, 0) << "an empty path is none";
  found = runTask(detectPersonalAccessBootstrapAvailability(sources, std::string("/share")));
  EXPECT_EQ(found.filesystemWrapCount, 1);

  // A container without the collaborators: every source fails, each once.
  ServiceContainer empty;
  sink->lines.clear();
  found = runTask(detectPersonalAccessBootstrapAvailability(empty, std::string("/share"), sources.log));
  EXPECT_EQ(found.serverWrapCount + found.filesystemWrapCount + found.localWrapCount, 0);
  EXPECT_EQ(sink->lines.size(), 3u);
  EXPECT_TRUE(sink->contains("[Access Setup] Failed to inspect filesystem UMK wraps for bootstrap detection: "));
  EXPECT_TRUE(sink->contains("[Access Setup] Failed to inspect local recovery wraps for bootstrap detection: "));
}

class PersonalAccessBootstrapOffer : public ::testing::Test {
 protected:
  bool offered(PersonalAccessBootstrapAvailability found) {
    return runTask(shouldOfferExistingAccessChoice(found, *world_.keyManager));
  }
  void holdUnfinishedSetup() {
    runTask(world_.keyManager->markPersonalAccessSetupStarted());
    keys::EnsureUmkOptions options;
    options.deferDekUpload = true;
    runTask(world_.keyManager->ensureUmk(options));
  }
  SetupWorld world_;
};

TEST_F(PersonalAccessBootstrapOffer, NothingSavedAnywhereOffersNothing) {
  EXPECT_FALSE(offered({0, 0, 0}));
}

TEST_F(PersonalAccessBootstrapOffer, OnlyLocalWrapsOfAnUnfinishedSetupWhoseKeyIsHeldOfferNothing) {
  holdUnfinishedSetup();
  EXPECT_FALSE(offered({0, 0, 1}));
  EXPECT_TRUE(offered({1, 0, 1})) << "one wrap on the account is enough";
  EXPECT_TRUE(offered({0, 1, 1}));
}

TEST_F(PersonalAccessBootstrapOffer, AnUnfinishedSetupWithoutItsKeyOffersTheChoice) {
  runTask(world_.keyManager->markPersonalAccessSetupStarted());
  EXPECT_TRUE(offered({0, 0, 1}));
}

TEST_F(PersonalAccessBootstrapOffer, LocalWrapsOfAFinishedSetupOfferTheChoice) {
  holdUnfinishedSetup();
  runTask(world_.keyManager->markPersonalAccessSetupCompleted());
  ASSERT_FALSE(runTask(world_.keyManager->isPersonalAccessSetupIncomplete()));
  EXPECT_TRUE(offered({0, 0, 1}));
}

TEST_F(PersonalAccessBootstrapOffer, AServerThatFailsAndNoFolderLeaveTheLocalCountToDecide) {
  holdUnfinishedSetup();
  PersonalAccessBootstrapSources sources;
  sources.log = world_.logger;
  sources.serverWraps = []() -> Task<std::vector<crypto::KeyWrapRecord>> {
    throw std::runtime_error("offline");
    co_return std::vector<crypto::KeyWrapRecord>{};
  };
  sources.folderWraps = [](const std::string&) { return std::vector<crypto::KeyWrapRecord>{}; };
  sources.localWraps = []() -> Task<std::vector<crypto::KeyWrapRecord>> {
    co_return std::vector<crypto::KeyWrapRecord>{wrapOf("recovery")};
  };
  const PersonalAccessBootstrapAvailability found =
      runTask(detectPersonalAccessBootstrapAvailability(sources, std::nullopt));
  EXPECT_EQ(found.serverWrapCount, 0);
  EXPECT_EQ(found.filesystemWrapCount, 0);
  EXPECT_EQ(found.localWrapCount, 1);
  EXPECT_FALSE(offered(found));
  runTask(world_.keyManager->markPersonalAccessSetupCompleted());
  EXPECT_TRUE(offered(found));
}

}  // namespace
}  // namespace qv::encryption_settings
