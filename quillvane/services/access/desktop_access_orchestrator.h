// DesktopAccessOrchestrator: keeps this desktop's Team Access in step with
// the account's workspace memberships, and reports Personal and Team Access
// for the data-access screen.
//
// A pass warms the key manager and resolves the UMK, lets the source
// authority enrollment and, once enrolled, the UMK authority lineage run,
// fetches the active workspaces, makes sure the server holds this user's
// key-pair record, and brings each workspace's team key here: already
// usable, imported from the server, or, for an owner or admin of a
// workspace without one, created and granted to the own key pair.
//
// Promises: one pass at a time; plain callers share the running pass, and
// callers with a recovery secret or password during a pass share one
// follow-up that runs after it with every credential given. A failed pass
// fails its follow-up and drops (zeroes) the credentials kept for it. A
// workspace's network or server errors are logged and become its outcome;
// key manager, enrollment, lineage and recovery-hold failures reach every
// caller. Log lines name an error by its type and own message, never a
// server body. inspectAccessState never fails for one workspace or for the
// Personal part. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/access/desktop_access_status_resolver.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/secret_text.h"

namespace qv {
class AppLogger;
class KeyWrapRemoteService;
class PreferenceStore;
class QuillvaneApiService;
namespace keys {
class EpochKeyProvisioningService;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::access {

// Whether the last membership fetch that reached the server found an
// active workspace.
inline constexpr const char* kDesktopAccessLastHadWorkspacePreference = "desktop_access_last_had_workspace";

enum class DesktopAccessWorkspaceOutcome { alreadyAvailable, importedExisting, bootstrappedAdmin, memberPending, failed };
std::string desktopAccessWorkspaceOutcomeName(DesktopAccessWorkspaceOutcome outcome);

struct DesktopAccessWorkspaceResult {
  std::string workspaceId;
  DesktopAccessWorkspaceOutcome outcome = DesktopAccessWorkspaceOutcome::memberPending;
};

struct DesktopAccessSyncResult {
  // In the order the workspaces were fetched.
  std::vector<DesktopAccessWorkspaceResult> workspaceResults;
};

enum class DesktopAccessStatus {
  personalAccessRequired,
  personalOnly,
  teamAccessReady,
  teamAccessPending,
  workspaceStatusUnavailable,
};

struct DesktopAccessWorkspaceState {
  std::string workspaceId;
  std::string workspaceName;
  std::string role;
  DesktopTeamAccessStatus teamStatus = DesktopTeamAccessStatus::unavailable;
};

struct DesktopAccessSnapshot {
  DesktopAccessStatus status = DesktopAccessStatus::workspaceStatusUnavailable;
  bool workspaceStatusAvailable = false;
  std::size_t cachedTeamWorkspaceCount = 0;
  std::vector<DesktopAccessWorkspaceState> workspaces;
  DesktopPersonalAccessStatus personalStatus = DesktopPersonalAccessStatus::unavailable;
  std::optional<authority::PersonalSourceAuthorityEnrollmentStatus> sourceAuthorityStatus;
  // The lineage's read-only status, asked whenever Personal access is set up.
  std::optional<authority::PersonalUmkAuthorityLineageStatus> lineageStatus;
};

struct DesktopAccessCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<KeyWrapRemoteService> remote;
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  // Each of these may be absent.
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<authority::PersonalSourceAuthorityEnrollmentCoordinator> enrollment;
  std::shared_ptr<authority::PersonalUmkAuthorityLineageCoordinator> lineage;
  // The profile's preferences; absent: the membership preference is not kept.
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<AppLogger> log;
};

class DesktopAccessOrchestrator : public std::enable_shared_from_this<DesktopAccessOrchestrator> {
 public:
  explicit DesktopAccessOrchestrator(DesktopAccessCollaborators with);

  Task<DesktopAccessSyncResult> synchronizeTeamAccess(std::optional<crypto::SecretText> recoveryPassword = std::nullopt,
                                                      std::optional<crypto::SecretKey> recoverySecret = std::nullopt);
  Task<DesktopAccessSnapshot> inspectAccessState();

 private:
  struct Pass;
  struct Credentials {
    std::optional<crypto::SecretText> recoveryPassword;
    std::optional<crypto::SecretKey> recoverySecret;
  };
  struct WorkspaceFetch {
    bool fetched = false;
    std::vector<WorkspaceMetadata> workspaces;
  };

  // --- Single flight
  Task<DesktopAccessSyncResult> startPass(Credentials credentials);
  static Task<void> fly(std::shared_ptr<DesktopAccessOrchestrator> self, std::shared_ptr<Pass> pass,
                        Credentials credentials);
  static Task<void> followAfter(std::shared_ptr<DesktopAccessOrchestrator> self, std::shared_ptr<Pass> running,
                                std::shared_ptr<Pass> followUp);
  void forgetCredentials();

  // --- One pass
  Task<DesktopAccessSyncResult> runPass(Credentials credentials);
  Task<WorkspaceFetch> fetchActiveWorkspaces();
  Task<std::optional<nlohmann::ordered_json>> ensureKeypairRecord(bool mayPublish, const keys::ResolvedKey& umk);
  Task<DesktopAccessWorkspaceOutcome> synchronizeWorkspace(const WorkspaceMetadata& workspace,
                                                           const std::optional<nlohmann::ordered_json>& record,
                                                           const Credentials& credentials);
  Task<DesktopAccessWorkspaceOutcome> bootstrapWorkspace(const std::string& workspaceId,
                                                         const nlohmann::ordered_json& record);
  Task<std::optional<std::string>> latestTeamKeyId(const std::string& workspaceId, const char* failureLine,
                                                   bool& failed);

  // --- Inspection
  Task<DesktopPersonalAccessStatus> personalStatus(std::optional<std::string> localUmkKeyId);
  Task<DesktopTeamAccessStatus> teamStatus(const std::string& workspaceId);

  void trace(const std::string& line) const;

  DesktopAccessCollaborators with_;
  std::shared_ptr<Pass> running_;
  std::shared_ptr<Pass> followUp_;
  Credentials remembered_;
};

// How a "[Desktop Access]" line names a failure: its type and own message.
// A JSON reader's message can quote the text it read, so it is left out.
std::string desktopAccessErrorText(const std::exception_ptr& error);

}  // namespace qv::access
