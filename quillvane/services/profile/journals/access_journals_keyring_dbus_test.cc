// The staging, reconstruction and activation journals over the session's
// real keyring: a journal written by one process reads back unchanged in the
// next, and a locked keyring stores nothing.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"
#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"
#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/login_keyring.h"
#include "testing/fakes/spawn_self.h"

namespace qv::journals {
namespace {

namespace docs = qv::access::test;
using Json = nlohmann::ordered_json;

constexpr char kChildVariable[] = "QV_ACCESS_JOURNAL_CHILD";

// Each journal as the first process leaves it: its store and the journal.
struct Staging {
  using Store = PersonalAccessSetupStagingJournalStore;
  static Store store(const std::string& profile, std::shared_ptr<SecureStorage> storage) {
    return Store(profile, "alice", std::move(storage));
  }
  static Json journal(const std::string& profile) {
    return PersonalAccessSetupStagingJournal(profile, "alice", docs::preflightRequest(), docs::preflight()).toJson();
  }
};

struct Reconstruction {
  using Store = PersonalAuthorityReconstructionJournalStore;
  static Store store(const std::string& profile, std::shared_ptr<SecureStorage> storage) {
    return Store(profile, std::move(storage));
  }
  static Json journal(const std::string& profile) {
    return PersonalAuthorityReconstructionJournal(profile, PersonalAuthorityReconstructionPhase::preflightPrepared,
                                                  docs::preflightRequest())
        .withPreflight(docs::preflight())
        .withRequest(docs::reconstructionRequest())
        .toJson();
  }
};

struct Activation {
  using Store = PersonalDekActivationJournalStore;
  static Store store(const std::string& profile, std::shared_ptr<SecureStorage> storage) {
    return Store(profile, std::move(storage));
  }
  static Json journal(const std::string& profile) {
    return PersonalDekActivationJournal(profile, PersonalDekActivationPhase::selectionPrepared,
                                        docs::selectionRequest())
        .withSelection(docs::selectionResponse())
        .withRequest(docs::activationRequest())
        .withResponse(docs::activationResponse())
        .toJson();
  }
};

template <class Kind>
typename Kind::Store::Journal journalOf(const std::string& profile) {
  if constexpr (std::is_same_v<Kind, Staging>) {
    return PersonalAccessSetupStagingJournal::fromJson(Kind::journal(profile), "alice", profile);
  } else {
    return Kind::Store::Journal::fromJson(Kind::journal(profile), profile);
  }
}

class KeyringJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProfileScopedSecureStorage> scopedTo(const std::string& profile) {
    return std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  }

  // The child writes the journal and ends; a new store of this process
  // reads it back.
  template <class Kind>
  void readsBackAfterARestart(const std::string& childCase) {
    const std::string profile = "p_" + generateUuidV4();
    const pid_t child = qv::test::spawnSelfCase(childCase, {std::string(kChildVariable) + "=" + profile});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    auto storage = scopedTo(profile);
    auto store = Kind::store(profile, storage);
    const auto read = runTask(store.read());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->toJson().dump(), Kind::journal(profile).dump());
    runTask(store.clear());
    EXPECT_FALSE(runTask(store.read()).has_value());
  }

  template <class Kind>
  void writeInChild() {
    const char* profile = std::getenv(kChildVariable);
    if (!profile) GTEST_SKIP() << "only as the child of a restart test";
    auto store = Kind::store(profile, scopedTo(profile));
    runTask(store.write(journalOf<Kind>(profile)));
  }

  // With the login collection locked and its unlock refused, the write fails
  // and nothing is stored.
  template <class Kind>
  void storesNothingWhileLocked() {
    test::unlockLoginCollection();
    test::CancellingPrompter prompter;
    ASSERT_TRUE(prompter.owned()) << "another prompter holds the name";
    const std::string profile = "p_" + generateUuidV4();
    auto store = Kind::store(profile, scopedTo(profile));
    test::lockLoginCollection();
    EXPECT_THROW(runTask(store.write(journalOf<Kind>(profile))), platform::PlatformException);
    test::unlockLoginCollection();
    EXPECT_FALSE(runTask(store.read()).has_value());
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
};

class AccessJournalChild : public KeyringJournalTest {};
TEST_F(AccessJournalChild, WritesStaging) { writeInChild<Staging>(); }
TEST_F(AccessJournalChild, WritesReconstruction) { writeInChild<Reconstruction>(); }
TEST_F(AccessJournalChild, WritesActivation) { writeInChild<Activation>(); }

class StagingJournal : public KeyringJournalTest {};
TEST_F(StagingJournal, ReadsBackUnchangedAfterARestart) {
  readsBackAfterARestart<Staging>("AccessJournalChild.WritesStaging");
}
TEST_F(StagingJournal, StoresNothingWhileTheKeyringIsLocked) { storesNothingWhileLocked<Staging>(); }

class ReconstructionJournal : public KeyringJournalTest {};
TEST_F(ReconstructionJournal, ReadsBackUnchangedAfterARestart) {
  readsBackAfterARestart<Reconstruction>("AccessJournalChild.WritesReconstruction");
}
TEST_F(ReconstructionJournal, StoresNothingWhileTheKeyringIsLocked) { storesNothingWhileLocked<Reconstruction>(); }

class ActivationJournal : public KeyringJournalTest {};
TEST_F(ActivationJournal, ReadsBackUnchangedAfterARestart) {
  readsBackAfterARestart<Activation>("AccessJournalChild.WritesActivation");
}
TEST_F(ActivationJournal, StoresNothingWhileTheKeyringIsLocked) { storesNothingWhileLocked<Activation>(); }

}  // namespace
}  // namespace qv::journals
