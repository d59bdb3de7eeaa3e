// Test support: a runtime whose review reads answer as a test scripts them
// and record what reached them, the factory that hands such runtimes to the
// coordinator, and a coordinator over real preferences in a temp directory.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane_autotracking/facade_test_support.h"
#include "quillvane_autotracking/review_journal.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::autotracking::test {

class ScriptedReviewRuntime final : public AutotrackingRuntime {
 public:
  struct ReviewCall {
    Instant asOf;
    std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime;
    Instant from;
    Instant to;
    std::set<std::string> retained;
    QuillvaneAutotrackingTuning tuning;  // the review tuning applied then
  };

  Task<void> start() override {
    ++starts;
    co_return;
  }
  Task<void> stop() override { co_return; }
  Task<void> gracefulShutdown() override { co_return; }
  Task<void> dispose() override {
    ++disposals;
    co_return;
  }
  Task<void> applyPolicy() override {
    ++policyApplications;
    if (policyFailure) throw std::runtime_error(*policyFailure);
    co_return;
  }
  EventStream<tracking::CaptureRuntimeHealthProbe>& healthChanges() override { return health; }
  tracking::CaptureCapabilities capabilities() override { return {}; }
  std::optional<std::int64_t> protocolVersion() const override { return std::nullopt; }
  std::optional<std::string> hostIntegrationVersion() const override { return std::nullopt; }
  QuillvaneAutotrackingHostIntegrationState integrationState() const override {
    return QuillvaneAutotrackingHostIntegrationState::notRequired;
  }
  Task<QuillvaneAutotrackingPermissionReadiness> readPermissionState() override {
    co_return QuillvaneAutotrackingPermissionReadiness::notRequired;
  }
  void applyReviewTuning(const QuillvaneAutotrackingTuning& applied) override { tuning = applied; }

  Task<QuillvaneAutotrackingReviewSnapshot> materializeReview(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from, Instant to,
      std::set<std::string> retained) override {
    reviews.push_back({asOf, std::move(committedTime), from, to, std::move(retained), tuning});
    if (!reviewFailures.empty()) {
      const std::optional<std::string> failure = reviewFailures.front();
      reviewFailures.pop_front();
      if (failure) throw std::runtime_error(*failure);
    }
    co_return review;
  }
  Task<QuillvaneAutotrackingSummarySnapshot> materializeSummary(
      Instant asOf, std::vector<QuillvaneAutotrackingCommittedTimeInterval> committedTime, Instant from,
      Instant to) override {
    summaries.push_back({asOf, std::move(committedTime), from, to, {}, tuning});
    co_return summary;
  }
  Task<std::map<std::string, std::vector<Instant>>> queryReviewBoundariesForSessions(
      std::set<std::string> sessionIds) override {
    boundaryQueries.push_back(std::move(sessionIds));
    co_return boundaries;
  }
  Task<QuillvaneAutotrackingRepresentativeFrame> queryRepresentativeFrame(std::string,
                                                                         bool applyRules) override {
    frameRuleFlags.push_back(applyRules);
    co_return frame;
  }

  // Scripted answers.
  QuillvaneAutotrackingReviewSnapshot review;
  QuillvaneAutotrackingSummarySnapshot summary;
  std::map<std::string, std::vector<Instant>> boundaries;
  QuillvaneAutotrackingRepresentativeFrame frame;
  // One entry per coming review: a failure text, or none to answer.
  std::deque<std::optional<std::string>> reviewFailures;
  std::optional<std::string> policyFailure;

  // What reached the runtime.
  EventStream<tracking::CaptureRuntimeHealthProbe> health;
  QuillvaneAutotrackingTuning tuning;
  std::vector<ReviewCall> reviews;
  std::vector<ReviewCall> summaries;
  std::vector<std::set<std::string>> boundaryQueries;
  std::vector<bool> frameRuleFlags;
  int starts = 0;
  int disposals = 0;
  int policyApplications = 0;
};

// Hands out `next` (a fresh one when it is taken) and keeps every runtime.
class ScriptedReviewRuntimeFactory final : public AutotrackingRuntimeFactory {
 public:
  std::shared_ptr<AutotrackingRuntime> create(std::function<bool()>, std::function<AutotrackingPrivacyPolicy()>,
                                              AutotrackingProfileStorage, QuillvaneAutotrackingTuning tuning) override {
    std::shared_ptr<ScriptedReviewRuntime> made = next ? std::move(next) : std::make_shared<ScriptedReviewRuntime>();
    next.reset();
    made->tuning = std::move(tuning);
    created.push_back(made);
    return made;
  }

  std::shared_ptr<ScriptedReviewRuntime> next = std::make_shared<ScriptedReviewRuntime>();
  std::vector<std::shared_ptr<ScriptedReviewRuntime>> created;
};

// The real preset preferences, with writes of chosen presets refused.
class RefusingPresetStore final : public AutotrackingReviewPresetStore {
 public:
  explicit RefusingPresetStore(std::shared_ptr<AutotrackingReviewPresetStore> inner) : inner_(std::move(inner)) {}
  Task<QuillvaneAutotrackingReviewPresetId> readReviewPreset(std::string profileId) override {
    return inner_->readReviewPreset(std::move(profileId));
  }
  Task<void> writeReviewPreset(std::string profileId, QuillvaneAutotrackingReviewPresetId preset) override {
    ++writes;
    if (refused.contains(preset)) throw AutotrackingStateError("The review preset could not be saved.");
    return inner_->writeReviewPreset(std::move(profileId), preset);
  }

  std::set<QuillvaneAutotrackingReviewPresetId> refused;
  int writes = 0;

 private:
  std::shared_ptr<AutotrackingReviewPresetStore> inner_;
};

class RecordingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  bool hasPrefix(std::string_view prefix) const {
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// A coordinator over real preference files and the scripted factory.
struct ScriptedCoordinatorFixture {
  ScriptedCoordinatorFixture() {
    std::filesystem::create_directories(dir.file("prefs"));
    preferences = std::make_shared<PreferenceStore>(dir.file("prefs") / "shared_preferences.json");
    store = std::make_shared<SharedPreferencesAutotrackingEnablementStore>([this] { return preferences; });
    presetStore = std::make_shared<RefusingPresetStore>(store);
    auto logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
    coordinator = std::make_shared<AutotrackingProfileRuntimeCoordinator>(
        store, presetStore, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); }, factory,
        SystemClock::instance(), [logger] { return logger; });
  }
  std::filesystem::path profileDir(const std::string& id) const { return dir.file("profiles") / id; }

  qv::test::TempDir dir;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<SharedPreferencesAutotrackingEnablementStore> store;
  std::shared_ptr<RefusingPresetStore> presetStore;
  std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<ScriptedReviewRuntimeFactory> factory = std::make_shared<ScriptedReviewRuntimeFactory>();
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator;
};

// Counts the runtimes a factory makes.
class CountingRuntimeFactory final : public AutotrackingRuntimeFactory {
 public:
  explicit CountingRuntimeFactory(std::shared_ptr<AutotrackingRuntimeFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AutotrackingRuntime> create(std::function<bool()> enabled,
                                              std::function<AutotrackingPrivacyPolicy()> policy,
                                              AutotrackingProfileStorage storage,
                                              QuillvaneAutotrackingTuning tuning) override {
    ++created;
    return inner_->create(std::move(enabled), std::move(policy), std::move(storage), std::move(tuning));
  }
  int created = 0;

 private:
  std::shared_ptr<AutotrackingRuntimeFactory> inner_;
};

// A coordinator over real preference files, the real runtime factory of an
// X11 session whose capture host is a stand-in, and the real engine.
struct EngineCoordinatorFixture {
  EngineCoordinatorFixture() {
    std::filesystem::create_directories(dir.file("prefs"));
    preferences = std::make_shared<PreferenceStore>(dir.file("prefs") / "shared_preferences.json");
    auto store = std::make_shared<SharedPreferencesAutotrackingEnablementStore>([this] { return preferences; });
    QuillvaneAutotrackingDesktopHosts desktops;
    desktops.x11 = hosts.factory();
    auto environment = std::make_shared<FakeEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":99"}});
    auto logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
    factory = std::make_shared<CountingRuntimeFactory>(
        std::make_shared<DefaultAutotrackingRuntimeFactory>(environment, [logger] { return logger; }, desktops));
    coordinator = std::make_shared<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); }, factory,
        SystemClock::instance(), [logger] { return logger; });
  }
  std::filesystem::path profileDir(const std::string& id) const { return dir.file("profiles") / id; }
  AutotrackingProfileStorage storage(const std::string& id) const {
    return AutotrackingProfileStorage::forProfileDirectory(profileDir(id));
  }
  // The review fixture's journal, imported into the profile's stores.
  void importFixture(const std::string& id) const {
    std::ifstream input(qv::testing::sourceDirectory() / "quillvane_autotracking/testdata/review_day.journal.json");
    std::stringstream journal;
    journal << input.rdbuf();
    importReviewJournal(readReviewJournal(journal.str()), ReviewStorageFiles::under(storage(id).root()));
  }

  qv::test::TempDir dir;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
  standin::StandInHostFactory hosts;
  std::shared_ptr<CountingRuntimeFactory> factory;
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator;
};

}  // namespace qv::autotracking::test
