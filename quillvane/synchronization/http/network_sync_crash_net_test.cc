// A child process runs one HTTP pass of device A over its own entry
// database and preferences and is killed at a named point of it; the parent
// then opens what the child left, runs the next passes and checks that both
// devices end with the same rows and the service stored each row once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "quillvane/synchronization/http/http_sync_test_support.h"
#include "testing/fakes/spawn_self.h"

namespace qv::sync::http {
namespace {

using qv::test::FakeBackend;
using test::HttpSyncDevice;
using test::kPersonalScope;

constexpr char kRootVariable[] = "QV_HTTP_SYNC_CRASH_ROOT";
constexpr char kBaseVariable[] = "QV_HTTP_SYNC_CRASH_BASE";
constexpr char kPointVariable[] = "QV_HTTP_SYNC_CRASH_AT";
constexpr char kAfterMerge[] = "after_merge";
constexpr char kAfterUpload[] = "after_upload";

[[noreturn]] void dieNow() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

TEST(HttpSyncCrashChild, SyncsUntilKilled) {
  const char* root = std::getenv(kRootVariable);
  if (!root) GTEST_SKIP() << "only as the child of the HTTP sync crash cases";
  const std::string point = std::getenv(kPointVariable);
  ApiHttpSend send = sendThrough(std::make_shared<HttpClient>());
  if (point == kAfterUpload) {
    // The service has stored the upload; its answer never reaches a cursor.
    send = [inner = send](HttpRequest request) -> Task<HttpResponse> {
      const bool upload = request.url.ends_with("/sync/uploads/");
      HttpResponse response = co_await inner(std::move(request));
      if (upload) dieNow();
      co_return response;
    };
  }
  HttpSyncDevice device(std::getenv(kBaseVariable), root, {}, std::move(send));
  NetworkSyncCollaborators with = device.collaborators();
  if (point == kAfterMerge) {
    with.mergeSyncData = [merge = with.mergeSyncData](schema::SyncDataStructure data) -> Task<void> {
      co_await merge(std::move(data));
      dieNow();
    };
  }
  auto transport = std::make_shared<NetworkSync>(with);
  runTask(transport->sync());
  std::_Exit(0);
}

class HttpSyncCrash : public ::testing::Test {
 protected:
  HttpSyncCrash() { backend_.enableSyncService(); }

  // Runs device A's pass in a child killed at `point`.
  void passKilledAt(const std::string& point) {
    const pid_t child = qv::test::spawnSelfCase(
        "HttpSyncCrashChild.SyncsUntilKilled",
        {std::string(kRootVariable) + "=" + rootA_.path().string(),
         std::string(kBaseVariable) + "=" + backend_.baseUrl(), std::string(kPointVariable) + "=" + point});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
  }
  // A over the files the child left.
  std::unique_ptr<HttpSyncDevice> openA() {
    return std::make_unique<HttpSyncDevice>(backend_.baseUrl(), rootA_.path());
  }
  // Each device's live Epochs with their payloads.
  static std::map<std::string, std::string> epochsOf(HttpSyncDevice& device) {
    std::map<std::string, std::string> epochs;
    for (const auto& epoch : runTask(device.database->epochsDao().getEpochs()))
      epochs[epoch.id] = epoch.encryptedPayload.value_or("");
    return epochs;
  }
  std::size_t storedEpochRows() const {
    std::size_t count = 0;
    for (const auto& row : backend_.syncStoredRows()) count += row.table == "epochs";
    return count;
  }

  FakeBackend backend_{"alice"};
  qv::test::TempDir rootA_;
};

TEST_F(HttpSyncCrash, KilledAfterTheMergeTheNextPassPullsTheSameChanges) {
  HttpSyncDevice b(backend_);
  b.addSealedEpoch("b1");
  b.addSealedEpoch("b2");
  runTask(b.transport().sync());
  {
    auto a = openA();
    a->addSealedEpoch("a1");
  }

  passKilledAt(kAfterMerge);

  auto a = openA();
  // The merge committed; no cursor of the pass was stored.
  EXPECT_EQ(epochsOf(*a).count("b1"), 1u);
  const auto cursor = runTask(a->bloc->getHttpSyncCursor(a->nodeId(), kPersonalScope));
  ASSERT_TRUE(cursor);
  EXPECT_FALSE(cursor->starts_with("s")) << *cursor;
  EXPECT_FALSE(a->bloc->getHttpUploadCursor(a->nodeId(), kPersonalScope));

  const auto updatesBefore = backend_.countOf("POST", "/sync/updates/");
  runTask(a->transport().sync());
  EXPECT_EQ(backend_.countOf("POST", "/sync/updates/"), updatesBefore + 1);
  EXPECT_EQ(backend_.syncBodies("/sync/updates/").back()["cursor_before"], *cursor);
  runTask(b.transport().sync());
  EXPECT_EQ(epochsOf(*a), epochsOf(b));
  EXPECT_EQ(epochsOf(b).size(), 3u);
}

TEST_F(HttpSyncCrash, KilledAfterTheUploadTheRowsAreSentAgainAndStoredOnce) {
  {
    auto a = openA();
    a->addSealedEpoch("a1");
    a->addSealedEpoch("a2");
  }

  passKilledAt(kAfterUpload);

  ASSERT_EQ(backend_.countOf("POST", "/sync/uploads/"), 1u);
  const std::size_t stored = storedEpochRows();
  EXPECT_EQ(stored, 2u);
  auto a = openA();
  EXPECT_FALSE(a->bloc->getHttpUploadCursor(a->nodeId(), kPersonalScope));

  runTask(a->transport().sync());
  EXPECT_EQ(backend_.countOf("POST", "/sync/uploads/"), 2u);
  EXPECT_EQ(storedEpochRows(), stored);
  EXPECT_TRUE(a->bloc->getHttpUploadCursor(a->nodeId(), kPersonalScope));

  HttpSyncDevice b(backend_);
  runTask(b.transport().sync());
  EXPECT_EQ(epochsOf(b), epochsOf(*a));
}

}  // namespace
}  // namespace qv::sync::http
