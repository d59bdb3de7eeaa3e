// The facade's pattern contribution over the review fixture: what leaves
// the scratch projection, and that the scratch directory is private and
// never outlives the call.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillvane_autotracking/pattern_contribution_workspace.h"
#include "quillvane_autotracking/review_edit_test_support.h"

namespace qv::autotracking {
namespace {

namespace fs = std::filesystem;
using edit_test::errorOf;
using edit_test::ReviewProfile;
using edit_test::utc;

std::vector<std::string> contributionDirectoriesIn(const fs::path& root) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kPatternContributionDirectoryPrefix)) names.push_back(name);
  }
  return names;
}

class FacadePatternContributionTest : public ::testing::Test {
 protected:
  FacadePatternContributionTest() {
    fs::create_directories(scratch_);
    profile_.configuration.temporaryDirectory = scratch_;
  }

  PatternContributionProjection materialize(Instant from, Instant to) {
    return runTask(profile_.facade()->materializePatternContribution(to, from, to));
  }

  ReviewProfile profile_;
  fs::path scratch_ = profile_.temp.path() / "tmp";
};

TEST_F(FacadePatternContributionTest, TheFixtureDayBecomesRelativeActivitiesWithoutTitles) {
  const PatternContributionProjection projection = materialize(profile_.from, profile_.asOf);
  ASSERT_FALSE(projection.activities.empty());
  EXPECT_EQ(projection.activities.front().startOffsetSeconds, 0);
  EXPECT_EQ(projection.activities.front().boundaryBefore, PatternContributionBoundary::start);
  EXPECT_EQ(projection.activities.front().application, "Kate");

  std::string serialised;
  bool sawDomain = false;
  for (const PatternContributionProjectedActivity& activity : projection.activities) {
    serialised += activity.toJson().dump();
    if (activity.registrableDomain == "example.com") sawDomain = true;
  }
  EXPECT_TRUE(sawDomain) << serialised;
  EXPECT_EQ(serialised.find("design.md"), std::string::npos) << "no window title";
  EXPECT_EQ(serialised.find("docs.example.com"), std::string::npos) << "no URL";
  EXPECT_EQ(serialised.find("2026"), std::string::npos) << "no absolute time";
  EXPECT_FALSE(projection.suggestedGroups.empty());

  EXPECT_TRUE(contributionDirectoriesIn(scratch_).empty());
  EXPECT_FALSE(fs::exists(profile_.configuration.projectionFile)) << "the profile's own projection is not written";
}

// The fixture's Firefox spans at docs.example.com under a URL rule added
// after capture: the domain leaves only when no rule redacts or withholds.
TEST_F(FacadePatternContributionTest, RedactingUrlRulesKeepTheirDomainsHome) {
  using Action = tracking::PrivacyRuleAction;
  struct Case {
    const char* name;
    std::vector<Action> actions;
    bool domainShared;
  } cases[] = {
      {"no rule", {}, true},
      {"redactUrl", {Action::redactUrl}, false},
      {"redactTitle", {Action::redactTitle}, false},
      {"both redactions", {Action::redactTitle, Action::redactUrl}, false},
      {"localOnly", {Action::localOnly}, false},
      {"neverShowInSuggestions", {Action::neverShowInSuggestions}, false},
      {"neverMergeIntoWork", {Action::neverMergeIntoWork}, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<tracking::PrivacyRule> rules;
    if (!row.actions.empty()) {
      tracking::PrivacyRule rule;
      rule.target = tracking::PrivacyRuleTarget::url;
      rule.pattern = tracking::PrivacyPattern::literal("docs.example.com");
      for (Action action : row.actions) rule.actions.insert(action);
      rules.push_back(std::move(rule));
    }
    ReviewProfile profile;
    profile.configuration.temporaryDirectory = scratch_;
    profile.configuration.buildPolicySnapshot = [rules](Instant generatedAt, Instant expiresAt) {
      tracking::CaptureAgentPolicySnapshot snapshot;
      snapshot.generatedAt = generatedAt;
      snapshot.expiresAt = expiresAt;
      snapshot.privacyRules = rules;
      return snapshot;
    };
    const PatternContributionProjection projection =
        runTask(profile.facade()->materializePatternContribution(profile.asOf, profile.from, profile.asOf));
    std::string serialised;
    for (const PatternContributionProjectedActivity& activity : projection.activities) {
      serialised += activity.toJson().dump();
    }
    EXPECT_EQ(serialised.find("example.com") != std::string::npos, row.domainShared) << serialised;
    EXPECT_EQ(serialised.find("Design notes"), std::string::npos) << "no window title";
  }
}

TEST_F(FacadePatternContributionTest, TheScratchDirectoryIsRemovedOnEveryFailure) {
  EXPECT_EQ(errorOf([&] { materialize(profile_.asOf, profile_.from); }), kContributionPeriodMessage);
  EXPECT_TRUE(contributionDirectoriesIn(scratch_).empty());

  EXPECT_EQ(errorOf([&] { materialize(utc("2025-06-01T00:00:00Z"), utc("2025-06-02T00:00:00Z")); }),
            kContributionNoActivityMessage);
  EXPECT_TRUE(contributionDirectoriesIn(scratch_).empty());

  runTask(profile_.facade()->dispose());
  EXPECT_EQ(errorOf([&] { materialize(profile_.from, profile_.asOf); }), kFacadeDisposedMessage);
  EXPECT_TRUE(contributionDirectoriesIn(scratch_).empty());
}

TEST_F(FacadePatternContributionTest, WithoutItsPublicSuffixListNothingIsPrepared) {
  profile_.configuration.publicSuffixListFile = profile_.temp.path() / "missing.dat";
  EXPECT_THROW(materialize(profile_.from, profile_.asOf), tracking::StateError);
  EXPECT_TRUE(contributionDirectoriesIn(scratch_).empty());
}

TEST_F(FacadePatternContributionTest, DirectoriesACrashLeftBehindAreSweptButLiveOnesStay) {
  const fs::path stale = scratch_ / "quillvane-pattern-contribution-Abc123";
  fs::create_directories(stale / "nested");
  std::ofstream(stale / "projection.sqlite") << "titles and URLs";
  const fs::path unrelated = scratch_ / "quillvane-other";
  fs::create_directories(unrelated);
  PatternContributionWorkspace live(scratch_);

  materialize(profile_.from, profile_.asOf);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live.directory()));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST(PatternContributionWorkspaceTest, IsPrivateAndGoneWhenItEnds) {
  qv::test::TempDir root;
  fs::path directory;
  {
    PatternContributionWorkspace workspace(root.path());
    directory = workspace.directory();
    EXPECT_EQ(directory.parent_path(), root.path());
    EXPECT_TRUE(directory.filename().string().starts_with("quillvane-pattern-contribution-"));
    struct stat status {};
    ASSERT_EQ(::stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(workspace.projectionFile(), directory / "projection.sqlite");
    std::ofstream(workspace.projectionFile()) << "scratch";
    // Another build meanwhile leaves it alone.
    PatternContributionWorkspace::sweepStale(root.path());
    EXPECT_TRUE(fs::exists(workspace.projectionFile()));
  }
  EXPECT_FALSE(fs::exists(directory));
}

}  // namespace
}  // namespace qv::autotracking
