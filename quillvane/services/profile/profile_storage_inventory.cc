#include "quillvane/services/profile/profile_storage_inventory.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace qv {
namespace {

constexpr std::string_view kProfileBoundSecureKeys[] = {
    "access_token",
    "refresh_token",
    "has_attempted_registration",
    "multica_personal_access_token",
    "epoch_device_kek_v1",
    "epoch_device_wraps_v1",
    "epoch_recovery_wraps_v1",
    "epoch_recovery_wraps_v2",
    "epoch_latest_kids_v1",
    "epoch_dek_wraps_v1",
    "epoch_personal_access_setup_state_v1",
    "local_recovery_pending_state_v1",
    "local_recovery_pending_key_bundle_v1",
    "personal_recovery_completion_journal_v1",
    "personal_recovery_rollback_journal_v1",
    "personal_recovery_candidate_selection_evidence_v1",
    "personal_remote_binding_evidence_v1",
    "personal_source_authority_enrollment_journal_v1",
    "personal_access_setup_staging_journal_v1",
    "personal_access_reconciliation_journal_v1",
    "personal_content_key_upload_suppression_v1",
    "personal_umk_authority_checkpoint_journal_v1",
    "personal_dek_activation_journal_v1",
    "personal_authority_pointer_reconstruction_journal_v1",
    "personal_authority_verified_v1",
    "personal_recovery_source_attestation_journal_v1",
    "personal_identity_ownership_mutation_journal_v1",
    "local_recovery_candidate_before_rollback_v1",
    "local_recovery_resolved_history_receipt_v1",
    "local_recovery_candidate_resolved_history_receipt_v1",
    "personal_recovery_rollback_artifact_receipt_v1",
};

constexpr std::string_view kProfileBoundSecureKeyFamilies[] = {
    "ai_note_api_key_v1_", "jira_access_token-", "symmetric_key-", "private_key-", "public_key-",
};

// Tried in this order; each is followed by the URI-encoded profile id.
constexpr std::string_view kPerProfilePreferencePrefixes[] = {
    "quillvane_autotracking_enabled_v1:",
    "quillvane_autotracking_privacy_policy_v1:",
    "quillvane_automated_control_since_v1:",
};

constexpr std::string_view kProfileBoundPreferenceKeys[] = {
    "quillvane_syncPath",
    "quillvane_syncPath_secureBookmark",
    "quillvane_http_sync_enabled",
    "quillvane_http_sync_suspended_v1",
    "quillvane_http_sync_cursor",
    "quillvane_http_sync_interval_seconds",
    "quillvane_sync_authority_v1",
    "quillvane_sync_authority_migration_v1",
    "quillvane_sync_authority_migration_snapshot_v1",
    "quillvane_epoch_encryption_forced_v1",
    "quillvane_encryption_enabled_v1",
    "jira.enabled",
    "jira.sites",
    "multica.enabled",
    "multica.server_url",
    "multica.workspace_id",
    "multica.configuration_v2",
    "workspace_metadata_cache",
    "desktop_access_last_had_workspace",
    "tracker_onboarding_completed",
    "tracker_onboarding_version",
    "quillvane_date_picker_mode",
    "quillvane_time_picker_mode",
    "quillvane_automated_onboarding_v1",
    "quillvane_tracking_mode_v1",
    "quillvane_tracking_view_v1",
    "quillvane_autotracking_capture_enabled_v1",
    "quillvane_autotracking_enabled_v1",
    "quillvane_autotracking_privacy_policy_v1",
    "quillvane_autotracking_review_preset_v1",
    "quillvane_ai_note_settings_v1",
};

constexpr std::string_view kProfileBoundPreferenceFamilies[] = {
    "tracker_view_onboarding_v1::",
    "tracker_onboarding_stage_v2::",
    "quillvane_http_sync_cursor_v2::",
    "quillvane_http_upload_cursor_v1::",
    "quillvane_http_sync_interval_seconds_v2::",
    "quillvane_http_preferred_system_user_v1::",
    "workspace_metadata_cache_v2::",
    "project_resolution_cache_",
    "project_resolution_last_fetch_",
};

template <std::size_t N>
bool isOneOf(std::string_view key, const std::string_view (&keys)[N]) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

template <std::size_t N>
bool startsWithOneOf(std::string_view key, const std::string_view (&prefixes)[N]) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

// The URI-component encoding: everything but letters, digits and -_.!~*'()
// becomes %XX of its UTF-8 bytes.
std::string encodeUriComponent(std::string_view text) {
  constexpr std::string_view kUnreserved = "-_.!~*'()";
  std::string encoded;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alphanumeric || kUnreserved.find(c) != std::string_view::npos) {
      encoded.push_back(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded.append(escape, 3);
    }
  }
  return encoded;
}

}  // namespace

std::optional<LocalStateScope> ProfileStorageInventory::classifySecureStorageKey(std::string_view key) {
  if (key == kLocalProfileRegistryKey) return LocalStateScope::deviceGlobal;
  if (isOneOf(key, kProfileBoundSecureKeys) || startsWithOneOf(key, kProfileBoundSecureKeyFamilies)) {
    return LocalStateScope::profileBound;
  }
  return std::nullopt;
}

bool ProfileStorageInventory::isProfileBoundSecureStorageKey(std::string_view key) {
  return classifySecureStorageKey(key) == LocalStateScope::profileBound;
}

bool ProfileStorageInventory::isPreferenceBoundToProfile(std::string_view key, std::string_view profileId) {
  for (std::string_view prefix : kPerProfilePreferencePrefixes) {
    if (key.starts_with(prefix)) return key.substr(prefix.size()) == encodeUriComponent(profileId);
  }
  return isOneOf(key, kProfileBoundPreferenceKeys) || startsWithOneOf(key, kProfileBoundPreferenceFamilies);
}

}  // namespace qv
