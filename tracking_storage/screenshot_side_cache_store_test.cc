#include "tracking_storage/screenshot_side_cache_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>

#include "base/fs/atomic_file.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/screenshot_cache_key.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;

const Instant kThrough = Instant::fromSeconds(1'780'000'000);

ScreenshotReference frame(std::int64_t sequence, Instant observed) {
  ScreenshotReference reference;
  reference.eventId = "event-" + std::to_string(sequence);
  reference.collectorKey = "x11";
  reference.collectorSequence = sequence;
  reference.bootSessionId = "boot";
  reference.observedAt = observed;
  reference.capturedAt = observed + 350ms;
  reference.windowUuid = "window-1";
  reference.cacheKey = screenshotCacheKeyForEvent("boot", "x11", sequence, *reference.eventId);
  reference.width = 640;
  reference.height = 480;
  return reference;
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class ScreenshotSideCacheStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_.path() / "screenshots"; }
  ScreenshotSideCacheStore open() {
    std::filesystem::create_directories(root());
    return ScreenshotSideCacheStore::file(root() / "index.sqlite", FileScreenshotCacheBackend(root()));
  }
  test::TempDir dir_;
};

TEST_F(ScreenshotSideCacheStoreTest, PutThenUnavailableStaysCapturedAndModesArePrivate) {
  auto store = open();
  auto reference = frame(1, kThrough);
  store.put(reference, "jpeg-1", "policy-v1");
  store.registerUnavailable(reference, ScreenshotUnavailableReason::windowGone, "policy-v2");
  auto entry = store.describe(reference.cacheKey);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, ScreenshotSideCacheStatus::captured);
  EXPECT_EQ(entry->reference, reference);
  EXPECT_EQ(entry->policySnapshotVersion, "policy-v1");
  EXPECT_EQ(entry->captureRulesetVersion, "active-window-screenshot.v2");
  auto resolved = store.resolve(reference.cacheKey);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->bytes, "jpeg-1");

  EXPECT_EQ(modeOf(root() / "index.sqlite"), 0600u);
  EXPECT_EQ(modeOf(root() / "x11"), 0700u);
  EXPECT_EQ(modeOf(root() / "x11" / "boot"), 0700u);
  EXPECT_EQ(modeOf(root() / (reference.cacheKey + ".jpg")), 0600u);
}

TEST_F(ScreenshotSideCacheStoreTest, UnavailableThenPutBecomesCapturedAndRefreshReplaces) {
  auto store = open();
  auto reference = frame(1, kThrough);
  store.registerUnavailable(reference, ScreenshotUnavailableReason::helperTimeout, "p");
  EXPECT_EQ(store.describe(reference.cacheKey)->unavailableReason, ScreenshotUnavailableReason::helperTimeout);
  EXPECT_FALSE(store.resolve(reference.cacheKey));
  store.put(reference, "first", "p");
  store.put(reference, "second", "p");
  auto entry = store.describe(reference.cacheKey);
  EXPECT_EQ(entry->status, ScreenshotSideCacheStatus::captured);
  EXPECT_FALSE(entry->unavailableReason);
  EXPECT_EQ(store.resolve(reference.cacheKey)->bytes, "second");
  EXPECT_EQ(store.entryCount(), 1);
  EXPECT_EQ(store.capturedReferences().size(), 1u);
}

TEST_F(ScreenshotSideCacheStoreTest, MissingFileResolvesToNone) {
  auto store = open();
  auto reference = frame(1, kThrough);
  store.put(reference, "jpeg", "p");
  std::filesystem::remove(root() / (reference.cacheKey + ".jpg"));
  EXPECT_FALSE(store.resolve(reference.cacheKey));
  EXPECT_TRUE(store.describe(reference.cacheKey));
}

TEST_F(ScreenshotSideCacheStoreTest, InvalidKeysTouchNothing) {
  auto store = open();
  std::filesystem::create_directories(dir_.path() / "outside");
  writeFileAtomically(dir_.path() / "outside" / "victim.jpg", "keep");
  for (const std::string& key : std::vector<std::string>{"", "/abs/key", "a/../../outside/victim", "..", "a//b", "a/./b", "a\\b",
                          std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    auto reference = frame(1, kThrough);
    reference.cacheKey = key;
    EXPECT_THROW(store.put(reference, "x", "p"), ArgumentError);
    EXPECT_THROW(store.registerUnavailable(reference, ScreenshotUnavailableReason::unknown, "p"), ArgumentError);
    EXPECT_FALSE(store.describe(key));
    EXPECT_FALSE(store.resolve(key));
    store.remove(key);
  }
  EXPECT_EQ(readFile(dir_.path() / "outside" / "victim.jpg"), "keep");
  EXPECT_EQ(store.entryCount(), 0);
}

TEST(FileScreenshotCacheBackendTest, ALinkedDirectoryInsideTheTreeLeadsNowhereOutsideIt) {
  test::TempDir root;
  test::TempDir elsewhere;
  writeFileAtomically(elsewhere.file("victim.jpg"), "not ours", 0600);
  std::filesystem::create_directory_symlink(elsewhere.path(), root.file("linked"));
  std::filesystem::create_directories(root.file("own"));
  std::filesystem::create_directory_symlink(root.file("own"), root.file("inner"));
  FileScreenshotCacheBackend backend(root.path());
  backend.write("own/kept", "ours");

  EXPECT_EQ(backend.read("linked/victim"), std::nullopt);
  backend.remove("linked/victim");
  EXPECT_TRUE(std::filesystem::exists(elsewhere.file("victim.jpg")));
  // A link that stays inside the tree is followed.
  EXPECT_EQ(backend.read("inner/kept"), std::optional<std::string>("ours"));
  backend.remove("inner/kept");
  EXPECT_FALSE(std::filesystem::exists(root.file("own/kept.jpg")));
}

TEST_F(ScreenshotSideCacheStoreTest, RotationKeepsTheRowExactlyAtTheCutoff) {
  auto store = open();
  const Instant now = kThrough;
  const Instant cutoff = now - std::chrono::duration_cast<Duration>(kDefaultScreenshotRetention);
  auto old = frame(1, cutoff);
  old.capturedAt = cutoff - 1us;
  auto edge = frame(2, cutoff);
  edge.capturedAt = cutoff;
  auto unavailable = frame(3, cutoff);
  unavailable.capturedAt = cutoff - 1s;
  store.put(old, "old", "p");
  store.put(edge, "edge", "p");
  store.registerUnavailable(unavailable, ScreenshotUnavailableReason::windowGone, "p");
  EXPECT_EQ(store.rotate(now), 2);
  EXPECT_FALSE(store.describe(old.cacheKey));
  EXPECT_FALSE(std::filesystem::exists(root() / (old.cacheKey + ".jpg")));
  EXPECT_FALSE(store.describe(unavailable.cacheKey));
  EXPECT_EQ(store.resolve(edge.cacheKey)->bytes, "edge");
}

TEST_F(ScreenshotSideCacheStoreTest, ReconciliationGraceCases) {
  auto store = open();
  const Instant from = kThrough - 2h;
  auto recent = frame(1, kThrough - 5min);
  auto stale = frame(2, kThrough - 15min);
  auto kept = frame(3, kThrough - 15min);
  auto noProvenance = frame(4, kThrough - 15min);
  noProvenance.eventId.reset();
  auto outside = frame(5, from - 1us);
  for (const auto& reference : {recent, stale, kept, noProvenance, outside}) store.put(reference, "jpeg", "p");
  auto result = store.reconcileProvisionalFrames(from, kThrough, 10min, {kept.cacheKey});
  EXPECT_EQ(result, (ScreenshotSideCacheReconciliationResult{5, 1, 3, 1, 0}));
  EXPECT_FALSE(store.describe(stale.cacheKey));
  EXPECT_FALSE(std::filesystem::exists(root() / (stale.cacheKey + ".jpg")));
  EXPECT_TRUE(store.describe(recent.cacheKey));

  EXPECT_THROW(store.reconcileProvisionalFrames(from, kThrough, -1us, {}), ArgumentError);
  EXPECT_EQ(store.reconcileProvisionalFrames(kThrough, from, 0us, {}), ScreenshotSideCacheReconciliationResult{});
}

TEST_F(ScreenshotSideCacheStoreTest, PicturesWithoutRowsAreSweptOnceOld) {
  auto store = open();
  FileScreenshotCacheBackend backend(root());
  // A picture whose row was never written, from long ago, and one just now.
  backend.write("x11/boot/1-old", "orphan");
  auto oldFile = root() / "x11/boot/1-old.jpg";
  struct utimbuf times{};
  times.actime = times.modtime = (kThrough - 1h).seconds();
  ASSERT_EQ(::utime(oldFile.c_str(), &times), 0);
  backend.write("x11/boot/2-new", "orphan");
  // An old picture that has its row stays; so does a link named like a
  // picture, and the old file it points to outside the tree.
  ScreenshotReference kept = frame(3, kThrough - 30min);
  store.put(kept, "kept", std::nullopt);
  auto keptFile = root() / (kept.cacheKey + ".jpg");
  ASSERT_EQ(::utime(keptFile.c_str(), &times), 0);
  auto outside = dir_.path() / "elsewhere.jpg";
  writeFileAtomically(outside, "not ours", 0600);
  ASSERT_EQ(::utime(outside.c_str(), &times), 0);
  std::filesystem::create_symlink(outside, root() / "x11/boot/4-link.jpg");
  auto result = store.reconcileProvisionalFrames(kThrough - 2h, kThrough, 10min, {kept.cacheKey});
  EXPECT_EQ(result.deleted, 1);
  EXPECT_FALSE(std::filesystem::exists(oldFile));
  EXPECT_TRUE(std::filesystem::exists(root() / "x11/boot/2-new.jpg"));
  EXPECT_TRUE(std::filesystem::exists(keptFile));
  EXPECT_TRUE(std::filesystem::is_symlink(root() / "x11/boot/4-link.jpg"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(root() / "index.sqlite"));
}

TEST_F(ScreenshotSideCacheStoreTest, OldIndexGainsProvenanceColumns) {
  std::filesystem::create_directories(root());
  {
    auto db = sqlite::Connection::open(root() / "index.sqlite");
    db.executeScript(
        "CREATE TABLE screenshot_cache (cache_key TEXT PRIMARY KEY, captured_at TEXT NOT NULL, "
        "captured_at_epoch_us INTEGER NOT NULL, window_uuid TEXT NOT NULL, app_id TEXT, workspace_id TEXT, "
        "display TEXT, width INTEGER, height INTEGER);"
        "INSERT INTO screenshot_cache VALUES ('a/b/c', '2026-05-28T20:26:40.000Z', 1780000000000000, 'w', NULL, "
        "NULL, NULL, NULL, NULL);");
  }
  auto store = open();
  EXPECT_EQ(store.connection().userVersion(), 5);
  auto entry = store.describe("a/b/c");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, ScreenshotSideCacheStatus::captured);
  EXPECT_FALSE(entry->reference.eventId);
  EXPECT_FALSE(entry->reference.observedAt);
}

TEST_F(ScreenshotSideCacheStoreTest, ClosedStoreAnswersEmpty) {
  auto store = open();
  store.put(frame(1, kThrough), "jpeg", "p");
  store.close();
  store.close();
  EXPECT_EQ(store.entryCount(), 0);
  EXPECT_FALSE(store.describe(frame(1, kThrough).cacheKey));
  EXPECT_EQ(store.rotate(kThrough), 0);
  EXPECT_EQ(store.reconcileProvisionalFrames(kThrough - 1h, kThrough, 0us, {}),
            ScreenshotSideCacheReconciliationResult{});
}

}  // namespace
}  // namespace qv::tracking

namespace qv::tracking {
namespace {

// A capture process killed at any moment while it refreshes a picture leaves
// the old picture or the new one, whole, and an index that still opens.
TEST_F(ScreenshotSideCacheStoreTest, KilledWriterLeavesAWholePicture) {
  const std::string first(200'000, 'a');
  const std::string second(200'000, 'b');
  auto reference = frame(1, kThrough);
  {
    auto store = open();
    store.put(reference, first, "p");
  }
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto store = ScreenshotSideCacheStore::file(root() / "index.sqlite", FileScreenshotCacheBackend(root()));
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      for (int i = 0;; ++i) store.put(reference, i % 2 ? first : second, "p");
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(2000 + round * 3000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto store = open();
    auto resolved = store.resolve(reference.cacheKey);
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(resolved->bytes == first || resolved->bytes == second) << resolved->bytes.size();
    EXPECT_EQ(store.entryCount(), 1);
  }
}

}  // namespace
}  // namespace qv::tracking
