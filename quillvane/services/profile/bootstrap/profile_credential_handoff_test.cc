#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/run.h"
#include "base/async/virtual_scheduler.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using Entries = std::map<std::string, std::string>;

const std::string kSource = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kTarget = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string key(const std::string& profile, const std::string& name) { return "profile/" + profile + "/" + name; }

class CredentialHandoffTest : public ::testing::Test {
 protected:
  void run(Task<void> task) { runTaskVirtual(scheduler_, std::move(task)); }
  void seed(Entries entries) {
    store_ = std::make_shared<test::InMemorySecureStorage>(std::move(entries));
    handoff_ = ProfileCredentialHandoff(store_);
  }

  VirtualScheduler scheduler_;
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  ProfileCredentialHandoff handoff_{store_};
};

TEST_F(CredentialHandoffTest, IssuedCredentialsLandInTheProfileNamespaceOnly) {
  seed({{"access_token", "unscoped"}});
  run(handoff_.writeIssuedCredentials("access-1", "refresh-1", kTarget));
  EXPECT_EQ(store_->entries(), (Entries{{"access_token", "unscoped"},
                                        {key(kTarget, "access_token"), "access-1"},
                                        {key(kTarget, "refresh_token"), "refresh-1"}}));
}

// Passes every call through to a memory store and fails the write numbered
// `failingWrite` (from 1), as a keyring that locks midway does.
class FailingWriteStorage final : public SecureStorage {
 public:
  explicit FailingWriteStorage(int failingWrite) : failing_write_(failingWrite) {}

  Task<std::optional<std::string>> read(std::string key) override { return inner_.read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override {
    if (++writes_ == failing_write_) throw std::runtime_error("keyring locked");
    return inner_.write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override { return inner_.remove(std::move(key)); }
  Task<std::map<std::string, std::string>> readAll() override { return inner_.readAll(); }

  const Entries& entries() const { return inner_.entries(); }

 private:
  test::InMemorySecureStorage inner_;
  int failing_write_;
  int writes_ = 0;
};

TEST_F(CredentialHandoffTest, IssuedCredentialsNeverLeaveAnAccessTokenWithoutItsRefreshToken) {
  auto store = std::make_shared<FailingWriteStorage>(2);
  ProfileCredentialHandoff handoff(store);
  EXPECT_THROW(run(handoff.writeIssuedCredentials("access-1", "refresh-1", kTarget)), std::runtime_error);
  EXPECT_EQ(store->entries(), (Entries{{key(kTarget, "refresh_token"), "refresh-1"}}));
}

TEST_F(CredentialHandoffTest, FailedTransferLeavesTokensInTheSource) {
  auto failing = std::make_shared<FailingWriteStorage>(2);
  ProfileCredentialHandoff handoff(failing);
  run(failing->write(key(kSource, "refresh_token"), "r"));
  EXPECT_THROW(run(handoff.transfer("fresh-access", kSource, kTarget)), std::runtime_error);
  EXPECT_EQ(failing->entries(), (Entries{{key(kSource, "refresh_token"), "r"}}));
}

struct CopyCase {
  std::string name;
  Entries before;
  std::string source;
  Entries after;
};

class CopyTest : public CredentialHandoffTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyTest, MovesAccessTokenAndCarriesRefreshTokenAlong) {
  seed(GetParam().before);
  run(handoff_.copy("fresh-access", GetParam().source, kTarget));
  EXPECT_EQ(store_->entries(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Namespaces, CopyTest,
    ::testing::Values(
        CopyCase{"RefreshTokenCopied",
                 {{key(kSource, "access_token"), "a"}, {key(kSource, "refresh_token"), "r"}},
                 kSource,
                 {{key(kSource, "access_token"), "a"},
                  {key(kSource, "refresh_token"), "r"},
                  {key(kTarget, "access_token"), "fresh-access"},
                  {key(kTarget, "refresh_token"), "r"}}},
        CopyCase{"MissingRefreshTokenKeepsTargets",
                 {{key(kTarget, "refresh_token"), "target-r"}},
                 kSource,
                 {{key(kTarget, "access_token"), "fresh-access"}, {key(kTarget, "refresh_token"), "target-r"}}},
        CopyCase{"EmptyRefreshTokenNotCopied",
                 {{key(kSource, "refresh_token"), ""}},
                 kSource,
                 {{key(kSource, "refresh_token"), ""}, {key(kTarget, "access_token"), "fresh-access"}}},
        CopyCase{"SameProfileWritesOnlyAccessToken",
                 {{key(kTarget, "access_token"), "old"}, {key(kTarget, "refresh_token"), "r"}},
                 kTarget,
                 {{key(kTarget, "access_token"), "fresh-access"}, {key(kTarget, "refresh_token"), "r"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CredentialHandoffTest, ClearSourceRemovesBothTokensAndNothingElse) {
  seed({{key(kSource, "access_token"), "a"},
        {key(kSource, "refresh_token"), "r"},
        {key(kSource, "personal_remote_binding_evidence_v1"), "{}"},
        {key(kTarget, "access_token"), "t"}});
  run(handoff_.clearSource(kSource));
  EXPECT_EQ(store_->entries(), (Entries{{key(kSource, "personal_remote_binding_evidence_v1"), "{}"},
                                        {key(kTarget, "access_token"), "t"}}));
}

TEST_F(CredentialHandoffTest, TransferMovesTokensAndClearsSource) {
  seed({{key(kSource, "access_token"), "a"}, {key(kSource, "refresh_token"), "r"}});
  run(handoff_.transfer("fresh-access", kSource, kTarget));
  EXPECT_EQ(store_->entries(),
            (Entries{{key(kTarget, "access_token"), "fresh-access"}, {key(kTarget, "refresh_token"), "r"}}));
}

TEST_F(CredentialHandoffTest, TransferToTheSameProfileWritesOnlyTheAccessToken) {
  seed({{key(kSource, "access_token"), "a"}, {key(kSource, "refresh_token"), "r"}});
  run(handoff_.transfer("fresh-access", kSource, kSource));
  EXPECT_EQ(store_->entries(),
            (Entries{{key(kSource, "access_token"), "fresh-access"}, {key(kSource, "refresh_token"), "r"}}));
  EXPECT_EQ(store_->callCount(), 1u);
}

TEST_F(CredentialHandoffTest, InvalidProfileIdNeverReachesTheStore) {
  EXPECT_ANY_THROW(run(handoff_.transfer("a", "p_other/../x", kTarget)));
  EXPECT_ANY_THROW(run(handoff_.writeIssuedCredentials("a", "r", "../" + kTarget)));
  EXPECT_EQ(store_->callCount(), 0u);
}

}  // namespace
}  // namespace qv
