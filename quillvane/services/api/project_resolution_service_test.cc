#include "quillvane/services/api/project_resolution_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/run.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

class ProjectResolutionServiceTest : public ::testing::Test {
 protected:
  void put(const std::string& key, const std::string& value) { runTask(preferences_->setString(key, value)); }

  test::TempDir root_;
  std::shared_ptr<PreferenceStore> preferences_ = std::make_shared<PreferenceStore>(root_.path() / "prefs.json");
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  ProjectResolutionService service_{preferences_, std::make_shared<AppLogger>(LogLevel::trace, sink_)};
};

TEST_F(ProjectResolutionServiceTest, BillableDefaultComesOnlyFromAReadableCachedResolution) {
  put("project_resolution_cache_ws1",
      R"({"resolutions":{"abc":{"task_key_canonical":"abc","is_billable_default":true,"fetched_at":"2026-01-02T03:04:05Z"},
                         "nodefault":{"task_key_canonical":"nodefault","display_name":"No default"}}})");
  put("project_resolution_cache_ws2", R"({"resolutions":{"abc":{"task_key_canonical":"abc","is_billable_default":"yes"}}})");
  put("project_resolution_cache_ws3", R"({"resolutions":[]})");
  put("project_resolution_cache_ws4", "{not json");
  struct Case {
    std::string workspace;
    std::string key;
    std::optional<bool> expected;
  };
  for (const Case& row : {Case{"ws1", "abc", true}, Case{"ws1", "nodefault", std::nullopt},
                          Case{"ws1", "missing", std::nullopt}, Case{"ws2", "abc", std::nullopt},
                          Case{"ws3", "abc", std::nullopt}, Case{"ws4", "abc", std::nullopt},
                          Case{"ws-none", "abc", std::nullopt}}) {
    EXPECT_EQ(service_.getBillableDefault(row.workspace, row.key), row.expected) << row.workspace << " " << row.key;
  }
}

TEST_F(ProjectResolutionServiceTest, ClearingRemovesBothFamiliesAndNothingElse) {
  put("project_resolution_cache_ws1", "{}");
  put("project_resolution_last_fetch_ws1", "2026");
  put("project_resolution_other", "kept");
  put("theme_mode", "dark");
  runTask(service_.clearAllCaches());
  EXPECT_FALSE(preferences_->containsKey("project_resolution_cache_ws1"));
  EXPECT_FALSE(preferences_->containsKey("project_resolution_last_fetch_ws1"));
  EXPECT_EQ(preferences_->getString("project_resolution_other"), "kept");
  EXPECT_EQ(preferences_->getString("theme_mode"), "dark");
  EXPECT_TRUE(sink_->lines.empty());
}

TEST_F(ProjectResolutionServiceTest, AFailedClearingGoesToTheLoggerAndIsNotPassedOn) {
  put("project_resolution_cache_ws1", "{}");
  // A directory where the file belongs refuses the store's rewrite.
  std::filesystem::remove(root_.path() / "prefs.json");
  std::filesystem::create_directories(root_.path() / "prefs.json" / "blocker");
  EXPECT_NO_THROW(runTask(service_.clearAllCaches()));
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].rfind("Warning: Failed to clear all project resolution caches: ", 0), 0u);
}

}  // namespace
}  // namespace qv
