#include "tracking_contracts/capture_policy_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "base/time/iso8601.h"
#include "testing/fakes/temp_dir.h"

namespace qv::tracking {
namespace {

namespace fs = std::filesystem;
using Failure = CapturePolicyValidationFailure;

CaptureAgentPolicySnapshot snapshotUnder(const fs::path& root) {
  CaptureAgentPolicySnapshot snapshot;
  snapshot.snapshotVersion = "quillvane-desktop-v1";
  snapshot.appVersion = "unknown";
  snapshot.generatedAt = parseIso8601("2026-03-01T09:00:00.000123Z");
  snapshot.expiresAt = snapshot.generatedAt + std::chrono::seconds(900);
  snapshot.privacyRules.push_back(PrivacyRule{PrivacyRuleTarget::appName, PrivacyPattern::regularExpression("^Bank"),
                                              {PrivacyRuleAction::dropBeforeJournal}});
  snapshot.screenshotEnabled = true;
  snapshot.screenshotMode = ScreenshotMode::activeWindow;
  snapshot.screenshotSettleDelayMs = 350;
  snapshot.screenshotMinIntervalMs = 60000;
  snapshot.storageRoot = root.string();
  snapshot.rawJournalPath = (root / "raw/events.sqlite").string();
  snapshot.screenshotCacheRoot = (root / "screenshots").string();
  snapshot.screenshotIndexPath = (root / "screenshots/index.sqlite").string();
  return snapshot;
}

class CapturePolicyFileTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  fs::path root = temp.path() / "profile" / "autotracking";
  fs::path file = root / "capture-policy.json";
};

TEST_F(CapturePolicyFileTest, PublishedPolicyLoadsBackEqual) {
  CaptureAgentPolicySnapshot snapshot = snapshotUnder(root);
  publishCapturePolicySnapshot(file, snapshot, "owner-1", (root / "screenshots").string(), root.string());

  EXPECT_EQ(readFile(file), snapshot.toJson().dump());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(file);
  ASSERT_TRUE(loaded.snapshot.has_value()) << loaded.detail;
  EXPECT_FALSE(loaded.failure.has_value());
  EXPECT_EQ(*loaded.snapshot, snapshot);
}

TEST_F(CapturePolicyFileTest, AnInvalidSnapshotIsNotWritten) {
  CaptureAgentPolicySnapshot stale = snapshotUnder(root);
  stale.expiresAt = stale.generatedAt;
  try {
    publishCapturePolicySnapshot(file, stale, "owner-1", std::nullopt, root.string());
    FAIL();
  } catch (const StateError& error) {
    EXPECT_STREQ(error.what(), "capture policy is invalid: stale");
  }
  CaptureAgentPolicySnapshot elsewhere = snapshotUnder(root);
  EXPECT_THROW(publishCapturePolicySnapshot(file, elsewhere, "owner-1", std::nullopt, (temp.path() / "other").string()),
               StateError);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(CapturePolicyFileTest, ReplacementGoesThroughTheOwnersSiblingAndKeepsTheOldFileOnFailure) {
  CaptureAgentPolicySnapshot first = snapshotUnder(root);
  publishCapturePolicySnapshot(file, first, "owner-1", std::nullopt, root.string());

  CaptureAgentPolicySnapshot second = first;
  second.generatedAt = first.generatedAt + std::chrono::seconds(450);
  second.expiresAt = second.generatedAt + std::chrono::seconds(900);
  // A link planted at the sibling's name is never followed.
  fs::path sibling = file;
  sibling += ".tmp.owner-1." + std::to_string(second.generatedAt.micros());
  fs::create_symlink(temp.path() / "planted", sibling);
  try {
    publishCapturePolicySnapshot(file, second, "owner-1", std::nullopt, root.string());
    FAIL();
  } catch (const FileError& error) {
    EXPECT_EQ(error.path(), sibling);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "planted"));
  EXPECT_EQ(readFile(file), first.toJson().dump());

  fs::remove(sibling);
  publishCapturePolicySnapshot(file, second, "owner-1", std::nullopt, root.string());
  EXPECT_EQ(readFile(file), second.toJson().dump());
  EXPECT_FALSE(fs::exists(sibling));
}

TEST_F(CapturePolicyFileTest, LoaderMapsEveryProblemToAFailure) {
  EXPECT_EQ(CaptureAgentPolicySnapshotLoader::load(file).failure, Failure::missing);
  fs::create_directories(file);
  EXPECT_EQ(CaptureAgentPolicySnapshotLoader::load(file).failure, Failure::missing);
  fs::remove(file);
  // Reading the process's own memory at offset 0 fails with EIO, even as root.
  EXPECT_EQ(CaptureAgentPolicySnapshotLoader::load("/proc/self/mem").failure, Failure::unreadable);

  Json valid = snapshotUnder(root).toJson();
  auto with = [&valid](const char* key, Json value) {
    Json changed = valid;
    changed[key] = std::move(value);
    return changed.dump();
  };
  const std::string corrupt[] = {
      "",
      "{",
      "[]",
      "\"policy\"",
      "{\"snapshotVersion\":\"\xff\"}",
      with("operatingMode", "Automatic"),
      with("expiresAt", "2026-13-01T00:00:00Z"),
      with("schemaVersion", "1"),
      with("privacyRules", Json::parse(R"([{"target":"url","patternKind":"regexp","pattern":"[a-","actions":[]}])")),
  };
  fs::create_directories(root);
  for (const std::string& text : corrupt) {
    writeFileAtomically(file, text);
    CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(file);
    EXPECT_EQ(loaded.failure, Failure::corrupt) << text;
    EXPECT_FALSE(loaded.snapshot.has_value());
    EXPECT_FALSE(loaded.detail.empty());
  }
}

// What stands at the policy's name may have been put there by another
// program: only a regular file of bounded size is read, anything else is
// "unreadable" (never a hang on a FIFO, never a read through a link), and the
// thing itself, and whatever a link points to, are left as they were.
TEST_F(CapturePolicyFileTest, AnythingButABoundedRegularFileIsUnreadableAndLeftAsItIs) {
  fs::create_directories(root);
  const fs::path elsewhere = temp.path() / "elsewhere.json";
  const std::string valid = snapshotUnder(root).toJson().dump();
  writeFileAtomically(elsewhere, valid);
  Json padded = snapshotUnder(root).toJson();
  padded["padding"] = std::string(kCapturePolicyFileLimitBytes, ' ');
  const std::string oversize = padded.dump();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> check;
    const char* detail;
  };
  const Case cases[] = {
      {"a link to a valid policy", [&] { fs::create_symlink(elsewhere, file); },
       [&] {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
         EXPECT_EQ(readFile(elsewhere), valid);
       },
       "Too many levels of symbolic links"},
      {"a link to nothing", [&] { fs::create_symlink(temp.path() / "absent.json", file); },
       [&] { EXPECT_FALSE(fs::exists(temp.path() / "absent.json")); }, "Too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       [&] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file))); }, "Invalid argument"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       [&] { EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file))); }, "Too many levels of symbolic links"},
      {"a policy too long", [&] { writeFileAtomically(file, oversize); },
       [&] { EXPECT_EQ(fs::file_size(file), oversize.size()); }, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.make();
    CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(file);
    EXPECT_EQ(loaded.failure, Failure::unreadable);
    EXPECT_FALSE(loaded.snapshot.has_value());
    EXPECT_NE(loaded.detail.find(file.string()), std::string::npos) << loaded.detail;
    EXPECT_NE(loaded.detail.find(c.detail), std::string::npos) << loaded.detail;
    c.check();
  }
  // The longest policy still read is read.
  fs::remove(file);
  Json longest = snapshotUnder(root).toJson();
  const std::size_t bare = longest.dump().size() + std::string(R"(,"padding":"")").size();
  longest["padding"] = std::string(kCapturePolicyFileLimitBytes - bare, ' ');
  writeFileAtomically(file, longest.dump());
  ASSERT_EQ(fs::file_size(file), kCapturePolicyFileLimitBytes);
  EXPECT_TRUE(CaptureAgentPolicySnapshotLoader::load(file).snapshot.has_value());
}

TEST_F(CapturePolicyFileTest, ARuleThatDoesNotCompileIsReportedClearly) {
  Json json = snapshotUnder(root).toJson();
  json["privacyRules"][0]["pattern"] = "(a";
  fs::create_directories(root);
  writeFileAtomically(file, json.dump());
  CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(file);
  EXPECT_EQ(loaded.failure, Failure::corrupt);
  EXPECT_EQ(loaded.detail,
            "Invalid regular expression \"(a\": privacy rule 1: missing closing parenthesis at offset 2.");
}

}  // namespace
}  // namespace qv::tracking
