// Data-key resolution and generation over the session's real keyring, a real
// entry database file and the fake backend on loopback, reached through the
// remote key service as a signed-in session wires it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/keys/remote/remote_dek_wrap_callbacks.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/database/database_config.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv::keys::test {
namespace {

using crypto::DekResolutionStatus;
using crypto::SecretKey;
using plugins::testing::PluginHarness;
using qv::test::FakeBackend;
using qv::test::FakeHttpResponse;
using OrderedJson = nlohmann::ordered_json;

constexpr char kUser[] = "user-1";
constexpr char kWorkspace[] = "ws-1";
constexpr char kByDek[] = "/portal/personal-dek-wraps/by-dek/";
constexpr char kWorkspaceByDek[] = "/portal/workspace-dek-wraps/by-dek/";

SecretKey randomKey() { return crypto::SecureRandom::instance().nextKey(32); }

schema::EpochEntity privateEpoch(std::optional<std::string> dekId) {
  schema::EpochEntity epoch;
  epoch.id = "e1";
  epoch.isEncrypted = true;
  epoch.dekId = std::move(dekId);
  return epoch;
}

schema::EpochEntity teamEpoch(std::string dekId, std::optional<std::string> workspaceId = kWorkspace) {
  schema::EpochEntity epoch = privateEpoch(std::move(dekId));
  epoch.visibility = "team";
  epoch.workspaceId = std::move(workspaceId);
  return epoch;
}

class DekResolutionTest : public ::testing::Test {
 protected:
  DekResolutionTest() {
    backend_.enablePortalKeys(kUser);
    backend_.requireBodyKeyOrder(true);
    runTask(storage_->write("access_token",
                            FakeBackend::mintAccessToken(kUser, SystemClock::instance().now().seconds() + 3600)));
    runTask(storage_->write("refresh_token", "r1"));
    QuillvaneApiServiceSettings settings = qv::test::signedInApiSettings(backend_);
    api_ = std::make_shared<QuillvaneApiService>(std::move(settings), storage_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));
    remote_ = std::make_shared<KeyWrapRemoteService>(api_, logger_);
    manager_ = newManager();
  }

  void TearDown() override {
    for (const char* key : {"access_token", "refresh_token", "epoch_device_kek_v1", "epoch_device_wraps_v1",
                            "epoch_dek_wraps_v1", "epoch_latest_kids_v1"}) {
      runTask(keyring_->remove(storage_->scopedKeyFor(key)));
    }
    EXPECT_EQ(backend_.bodyFaults(), std::vector<std::string>{});
  }

  std::unique_ptr<EpochKeyManager> newManager() {
    EpochKeyManagerOptions options = options_;
    options.database = database_;
    options.personalDekSourceAvailable = [this] { return sourceAvailable_; };
    auto manager = std::make_unique<EpochKeyManager>(storage_, logger_, std::move(options));
    manager->setDekWrapCallbacks(remoteDekWrapCallbacks(remote_));
    return manager;
  }

  EpochKeyManagerTestAccess access() { return EpochKeyManagerTestAccess(*manager_); }

  // A personal wrap as the server holds it, sealed under `umk`.
  OrderedJson serverPersonalWrap(const SecretKey& dek, const std::string& dekId, const std::string& umkKeyId,
                          const SecretKey& umk, const std::string& wrapId = generateUuidV4()) {
    const crypto::PersonalDekAadParams aad{
        .wrapId = wrapId, .dekId = dekId, .accessKeyId = umkKeyId, .userId = std::nullopt};
    return OrderedJson{{"dek_id", dekId},
                {"umk_key_id", umkKeyId},
                {"ciphertext", crypto::encodeWrapCiphertext(dekWrap_.wrapPersonalDek(dek, aad, umk))},
                {"metadata", {{"wrap_id", wrapId}}},
                {"user_id", kUser}};
  }
  OrderedJson serverWorkspaceWrap(const SecretKey& dek, const std::string& dekId, const std::string& tkKeyId,
                           const SecretKey& tk) {
    const std::string wrapId = generateUuidV4();
    const crypto::WorkspaceDekAadParams aad{
        .wrapId = wrapId, .dekId = dekId, .workspaceId = kWorkspace, .accessKeyId = tkKeyId};
    return OrderedJson{{"workspace_id", kWorkspace},
                {"dek_id", dekId},
                {"tk_key_id", tkKeyId},
                {"ciphertext", crypto::encodeWrapCiphertext(dekWrap_.wrapWorkspaceDek(dek, aad, tk))},
                {"metadata", {{"wrap_id", wrapId}}}};
  }

  std::size_t fetches(const char* path = kByDek) const { return backend_.countOf("GET", path); }
  std::optional<schema::ContentKey> row(const std::string& dekId) {
    return runTask(database_->contentKeyDao().getContentKey(dekId));
  }
  OrderedJson dekWraps() {
    const std::optional<std::string> text = runTask(storage_->read("epoch_dek_wraps_v1"));
    return text ? OrderedJson::parse(*text) : OrderedJson::object();
  }

  PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                         PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<ProfileScopedSecureStorage> storage_ =
      std::make_shared<ProfileScopedSecureStorage>("p_" + generateUuidV4(), keyring_);
  qv::test::TempDir dir_;
  std::shared_ptr<schema::Database> database_ = schema::Database::withConfig(
      std::make_shared<schema::SqliteQuillvaneDatabaseConfig>(dir_.file("entries.sqlite")));
  FakeBackend backend_{kUser};
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<KeyWrapRemoteService> remote_;
  crypto::DekWrap dekWrap_{crypto::SecureRandom::instance(), {}};
  EpochKeyManagerOptions options_;
  bool sourceAvailable_ = true;
  std::unique_ptr<EpochKeyManager> manager_;
};

TEST_F(DekResolutionTest, PersonalOutcomes) {
  const SecretKey umk = randomKey();
  const SecretKey dek = randomKey();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> dekId;
    DekResolutionStatus status;
  };
  const Case cases[] = {
      {"ok", [&] { backend_.seedPersonalDekWrap(serverPersonalWrap(dek, "d-ok", "umk-1", umk)); }, "d-ok",
       DekResolutionStatus::ok},
      {"sourceUnavailable", [this] { sourceAvailable_ = false; }, "d-src", DekResolutionStatus::sourceUnavailable},
      {"remoteUnavailable", [this] { backend_.script("GET", kByDek, FakeBackend::apiError(503, "")); }, "d-remote",
       DekResolutionStatus::remoteUnavailable},
      {"accessKeyLocked", [&] { backend_.seedPersonalDekWrap(serverPersonalWrap(dek, "d-lock", "umk-9", umk)); },
       "d-lock", DekResolutionStatus::accessKeyLocked},
      {"missingWrap", [] {}, "d-missing", DekResolutionStatus::missingWrap},
      {"invalidWrap", [&] { backend_.seedPersonalDekWrap(serverPersonalWrap(dek, "d-bad", "umk-1", randomKey())); },
       "d-bad", DekResolutionStatus::invalidWrap},
      {"missingDekId", [] {}, std::nullopt, DekResolutionStatus::missingDekId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sourceAvailable_ = true;
    manager_ = newManager();
    access().umkKeysById()["umk-1"] = umk;
    c.arrange();
    const crypto::DekResolutionResult result = runTask(manager_->resolveDekForEpoch(privateEpoch(c.dekId)));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.key.has_value(), c.status == DekResolutionStatus::ok);
  }
  // The key that resolved is the one sealed on the server; its wrap is now
  // stored as uploaded and its content-key row names the account.
  manager_ = newManager();
  access().umkKeysById()["umk-1"] = umk;
  EXPECT_EQ(runTask(manager_->resolvePersonalDekById("d-ok")).key, dek);
  ASSERT_TRUE(row("d-ok"));
  EXPECT_EQ(row("d-ok")->userId, kUser);
  bool storedUploaded = false;
  const OrderedJson personal = dekWraps()["personal"];
  for (const auto& [wrapId, entry] : personal.items()) {
    if (entry["dek_id"] == "d-ok") storedUploaded = entry["metadata"]["uploaded_to_server"] == true;
  }
  EXPECT_TRUE(storedUploaded);
}

TEST_F(DekResolutionTest, WorkspaceOutcomes) {
  const SecretKey tk = randomKey();
  const SecretKey dek = randomKey();
  backend_.seedWorkspaceDekWrap(serverWorkspaceWrap(dek, "w-ok", "tk-1", tk));
  backend_.seedWorkspaceDekWrap(serverWorkspaceWrap(dek, "w-lock", "tk-9", tk));
  backend_.seedWorkspaceDekWrap(serverWorkspaceWrap(dek, "w-bad", "tk-1", randomKey()));
  access().tkKeysByWorkspace()[kWorkspace]["tk-1"] = tk;
  const struct {
    schema::EpochEntity epoch;
    DekResolutionStatus status;
  } cases[] = {
      {teamEpoch("w-ok"), DekResolutionStatus::ok},
      {teamEpoch("w-lock"), DekResolutionStatus::accessKeyLocked},
      {teamEpoch("w-bad"), DekResolutionStatus::invalidWrap},
      {teamEpoch("w-none"), DekResolutionStatus::missingWrap},
      {teamEpoch("w-ok", std::nullopt), DekResolutionStatus::missingWrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.epoch.dekId);
    EXPECT_EQ(runTask(manager_->resolveDekForEpoch(c.epoch)).status, c.status);
  }
  EXPECT_EQ(manager_->getWorkspaceDek("w-ok"), dek);
  // Fetched wraps are kept, so the next session resolves without the server.
  EXPECT_TRUE(dekWraps()["workspace"][kWorkspace].size() >= 3u);
}

TEST_F(DekResolutionTest, ConcurrentResolutionsOfOneKeyShareOneFetch) {
  const SecretKey umk = randomKey();
  const SecretKey dek = randomKey();
  access().umkKeysById()["umk-1"] = umk;
  backend_.seedPersonalDekWrap(serverPersonalWrap(dek, "d-1", "umk-1", umk));
  std::vector<Task<crypto::DekResolutionResult>> both;
  both.push_back(manager_->resolveDekForEpoch(privateEpoch("d-1")));
  both.push_back(manager_->resolveDekForEpoch(privateEpoch("d-1")));
  const std::vector<crypto::DekResolutionResult> results = runTask(whenAll(std::move(both)));
  EXPECT_EQ(results.at(0).key, dek);
  EXPECT_EQ(results.at(1).key, dek);
  EXPECT_EQ(fetches(), 1u);
  // Cached now: no further request.
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"))).key, dek);
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(DekResolutionTest, TheNegativeCacheHoldsUntilTheGenerationChanges) {
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"))).status, DekResolutionStatus::missingWrap);
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"))).status, DekResolutionStatus::missingWrap);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_TRUE(sink_->contains("[DEK Resolution] Personal DEK availability changed: dek_id=d-1 status=missingWrap"));

  // skipEnqueue asks again without consulting the remembered answer.
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"), true)).status, DekResolutionStatus::missingWrap);
  EXPECT_EQ(fetches(), 2u);

  manager_->notifyPersonalDekSourceChanged();
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"))).status, DekResolutionStatus::missingWrap);
  EXPECT_EQ(fetches(), 3u);

  // Registering the same callbacks again keeps the answer; new ones drop it.
  const DekWrapCallbacks same = remoteDekWrapCallbacks(remote_);
  manager_->setDekWrapCallbacks(same);
  runTask(manager_->resolveDekForEpoch(privateEpoch("d-1")));
  EXPECT_EQ(fetches(), 4u);
  manager_->setDekWrapCallbacks(same);
  runTask(manager_->resolveDekForEpoch(privateEpoch("d-1")));
  EXPECT_EQ(fetches(), 4u);
}

TEST_F(DekResolutionTest, RemoteUnavailableIsNeverRemembered) {
  backend_.script("GET", kByDek, FakeBackend::apiError(503, ""));
  backend_.script("GET", kByDek, FakeBackend::apiError(503, ""));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch("d-1"))).status,
              DekResolutionStatus::remoteUnavailable);
  }
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(DekResolutionTest, AWrapOfAnotherAccountIsRefused) {
  const SecretKey umk = randomKey();
  access().umkKeysById()["umk-1"] = umk;
  OrderedJson foreign = serverPersonalWrap(randomKey(), "d-1", "umk-1", umk);
  foreign["user_id"] = "someone-else";
  backend_.seedPersonalDekWrap(foreign);
  try {
    runTask(manager_->resolvePersonalDekById("d-1"));
    ADD_FAILURE() << "no failure";
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "Personal DEK wrap belongs to a different account.");
  }
  EXPECT_FALSE(manager_->getPersonalDek("d-1"));
}

TEST_F(DekResolutionTest, EnsureUmkOnAnEmptyProfileMakesTheKeysAFreshSessionOpens) {
  const ResolvedKey umk = runTask(manager_->ensureUmk());
  const std::vector<schema::ContentKey> rows = runTask(database_->contentKeyDao().getLocalPersonalContentKeys());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].userId, kUser);
  const std::string dekId = rows[0].id;
  const std::optional<SecretKey> dek = manager_->getPersonalDek(dekId);
  ASSERT_TRUE(dek);
  // Uploaded, and marked so.
  ASSERT_EQ(backend_.storedPersonalDekWraps().size(), 1u);
  EXPECT_EQ(backend_.storedPersonalDekWraps()[0]["umk_key_id"], umk.keyId);
  EXPECT_EQ(dekWraps()["personal"].begin().value()["metadata"]["uploaded_to_server"], true);
  // A second call finds the UMK and makes nothing new.
  EXPECT_EQ(runTask(manager_->ensureUmk()).keyId, umk.keyId);
  EXPECT_EQ(runTask(database_->contentKeyDao().getLocalPersonalContentKeys()).size(), 1u);

  // The next session, offline, warms up to the UMK from the keyring and
  // opens the DEK from its stored wrap.
  const std::size_t before = fetches();
  sourceAvailable_ = false;
  manager_ = newManager();
  EXPECT_EQ(runTask(manager_->resolveUmk())->key, umk.key);
  EXPECT_EQ(runTask(manager_->resolveDekForEpoch(privateEpoch(dekId))).key, dek);
  EXPECT_EQ(fetches(), before);
}

// A refusal injected at each guarded step of a personal generation leaves a
// content-key row only where its wrap is stored.
TEST_F(DekResolutionTest, AFailureAtEachStepOfGenerationLeavesNoRowWithoutAWrap) {
  const SecretKey umk = randomKey();
  int calls = 0;
  int refuseAt = 0;
  options_.personalDekStorageGuard = [&calls, &refuseAt]() -> Task<void> {
    if (++calls == refuseAt) throw std::runtime_error("held");
    co_return;
  };
  // An existing personal row keeps ensureUmk from making a first key.
  runTask(database_->contentKeyDao().addContentKey("personal", "existing", {.userId = kUser}));
  const struct {
    int refuseAt;
    bool wrapStored;
    bool rowWritten;
    bool cached;
    bool uploaded;
  } cases[] = {
      {1, false, false, false, false},  // before anything is written
      {2, false, false, false, false},  // storing the wrap
      {3, true, true, false, false},    // after the row: wrap and row stand together
      {4, true, true, true, true},      // marking the upload
      {99, true, true, true, true},     // no refusal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuseAt);
    calls = 0;
    refuseAt = c.refuseAt;
    runTask(storage_->remove("epoch_dek_wraps_v1"));
    manager_ = newManager();
    access().umkKeysById()["umk-1"] = umk;
    const std::size_t uploadsBefore = backend_.storedPersonalDekWraps().size();
    const std::optional<ResolvedKey> made = runTask(manager_->createPersonalDek());
    EXPECT_EQ(made.has_value(), c.refuseAt == 99);

    const OrderedJson personal = dekWraps().value("personal", OrderedJson::object());
    EXPECT_EQ(!personal.empty(), c.wrapStored);
    std::optional<std::string> dekId;
    if (!personal.empty()) dekId = personal.begin().value()["dek_id"].get<std::string>();
    EXPECT_EQ(dekId && row(*dekId).has_value(), c.rowWritten);
    EXPECT_EQ(dekId && manager_->getPersonalDek(*dekId).has_value(), c.cached);
    EXPECT_EQ(backend_.storedPersonalDekWraps().size() > uploadsBefore, c.uploaded);
    if (c.refuseAt == 4) {
      EXPECT_EQ(personal.begin().value()["metadata"]["uploaded_to_server"], false);
    }
  }
  // Exactly one personal row per stored wrap, plus the one made up front.
  EXPECT_EQ(runTask(database_->contentKeyDao().getLocalPersonalContentKeys()).size(), 4u);
}

}  // namespace
}  // namespace qv::keys::test
