#include "quillvane/services/profile/profile_storage_inventory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

const std::string kProfileA = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kProfileB = "p_7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(ProfileStorageInventoryTest, ClassifiesSecureStorageKeys) {
  struct Case {
    std::string key;
    std::optional<LocalStateScope> scope;
  };
  const std::vector<Case> cases = {
      {"quillvane_local_profile_registry_v1", LocalStateScope::deviceGlobal},
      {"access_token", LocalStateScope::profileBound},
      {"refresh_token", LocalStateScope::profileBound},
      {"has_attempted_registration", LocalStateScope::profileBound},
      {"multica_personal_access_token", LocalStateScope::profileBound},
      {"epoch_device_kek_v1", LocalStateScope::profileBound},
      {"epoch_personal_access_setup_state_v1", LocalStateScope::profileBound},
      {"local_recovery_pending_state_v1", LocalStateScope::profileBound},
      {"personal_identity_ownership_mutation_journal_v1", LocalStateScope::profileBound},
      {"local_recovery_candidate_before_rollback_v1", LocalStateScope::profileBound},
      {"local_recovery_candidate_resolved_history_receipt_v1", LocalStateScope::profileBound},
      {"personal_recovery_rollback_artifact_receipt_v1", LocalStateScope::profileBound},
      {"ai_note_api_key_v1_anthropic", LocalStateScope::profileBound},
      {"jira_access_token-3f2a", LocalStateScope::profileBound},
      {"jira_access_token-", LocalStateScope::profileBound},
      {"symmetric_key-ws1", LocalStateScope::profileBound},
      {"private_key-user", LocalStateScope::profileBound},
      {"public_key-user", LocalStateScope::profileBound},
      {"jira_access_token", std::nullopt},
      {"ai_note_api_key_v1", std::nullopt},
      {"ACCESS_TOKEN", std::nullopt},
      {"access_token ", std::nullopt},
      {"quillvane_local_profile_registry_v2", std::nullopt},
      {"epoch_recovery_wraps_v3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileStorageInventory::classifySecureStorageKey(c.key), c.scope) << c.key;
    EXPECT_EQ(ProfileStorageInventory::isProfileBoundSecureStorageKey(c.key), c.scope == LocalStateScope::profileBound)
        << c.key;
  }
}

TEST(ProfileStorageInventoryTest, BindsPreferenceKeysToProfiles) {
  struct Case {
    std::string key;
    bool boundToA;
  };
  const std::vector<Case> cases = {
      {"quillvane_autotracking_enabled_v1:" + kProfileA, true},
      {"quillvane_autotracking_enabled_v1:" + kProfileB, false},
      {"quillvane_autotracking_privacy_policy_v1:" + kProfileB, false},
      {"quillvane_automated_control_since_v1:" + kProfileA, true},
      {"quillvane_automated_control_since_v1:", false},
      // The per-profile prefixes decide alone, even when a family would match.
      {"quillvane_autotracking_enabled_v1:" + kProfileA + "x", false},
      {"quillvane_autotracking_enabled_v1", true},
      {"quillvane_autotracking_privacy_policy_v1", true},
      {"quillvane_http_sync_cursor_v2::workspace-1", true},
      {"quillvane_http_sync_cursor_v2::", true},
      {"quillvane_http_sync_cursor", true},
      {"quillvane_http_upload_cursor_v1::personal", true},
      {"tracker_view_onboarding_v1::timeline", true},
      {"project_resolution_cache_abc", true},
      {"project_resolution_last_fetch_abc", true},
      {"workspace_metadata_cache", true},
      {"workspace_metadata_cache_v2::team", true},
      {"jira.sites", true},
      {"multica.configuration_v2", true},
      {"quillvane_ai_note_settings_v1", true},
      {"desktop_access_last_had_workspace", true},
      {"quillvane_theme_mode", false},
      {"quillvane_update_last_checked_v1", false},
      {"jira.site", false},
      {"Jira.sites", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileStorageInventory::isPreferenceBoundToProfile(c.key, kProfileA), c.boundToA) << c.key;
  }
}

TEST(ProfileStorageInventoryTest, PerProfileKeysCarryTheUriEncodedProfileId) {
  EXPECT_TRUE(ProfileStorageInventory::isPreferenceBoundToProfile("quillvane_autotracking_enabled_v1:a%2Fb%20c%C3%A9",
                                                                  "a/b cé"));
  EXPECT_FALSE(
      ProfileStorageInventory::isPreferenceBoundToProfile("quillvane_autotracking_enabled_v1:a/b cé", "a/b cé"));
  EXPECT_TRUE(
      ProfileStorageInventory::isPreferenceBoundToProfile("quillvane_autotracking_enabled_v1:-_.!~*'()", "-_.!~*'()"));
}

}  // namespace
}  // namespace qv
