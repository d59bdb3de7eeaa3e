// EpochKeyManager: the session's one holder of unwrapped key material for
// Epoch encryption (user master keys, team keys, data keys, the device KEK)
// and the owner of the key documents in the profile's secure storage.
//
// Promises: key bytes never reach a log; a stored document that cannot be
// read is refused and never replaced; every read-modify-write of one
// document is serialised; the device KEK is created at most once; a refusal
// of one of the guards reaches the caller unchanged and leaves storage as it
// was. In-memory state changes only between waits, on the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/clock.h"
#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/keys/key_documents.h"
#include "quillvane/services/keys/key_manager_callbacks.h"
#include "quillvane/services/keys/key_identity.h"
#include "quillvane/services/keys/key_manager_guards.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/dek_wrap.h"
#include "quillvane_crypto/key_wrap_v1.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/records/dek_resolution_result.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/records/legacy_recovery_wrap_record.h"
#include "quillvane_crypto/secret_text.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {

class EpochKeyManagerTestAccess;

// A key and its key id.
struct ResolvedKey {
  crypto::SecretKey key = {};
  std::string keyId = {};
};

// What binds a personal key mutation to a staged set-up or a recovery
// operation; all absent for an ordinary mutation.
struct PersonalMutationBinding {
  std::optional<std::string> recoveryOperationId = {};
  std::optional<std::string> expectedUmkKeyId = {};
  std::optional<crypto::PersonalRecoveryAuthorityMutation> recoveryMutation = {};
  std::optional<std::string> setupRequestId = {};
  std::optional<std::string> setupDekId = {};
};

// The named arguments of a UMK import.
struct UmkImportOptions {
  // "http" or "filesystem": opened Access Code and Access Password wraps
  // are recorded as unlock-verified for this target.
  std::optional<std::string> publicationTarget = {};
  std::optional<std::string> setupDekId = {};
  std::optional<std::string> setupRequestId = {};
};

struct EnsureUmkOptions {
  bool deferDekUpload = false;
  std::optional<std::string> personalDekWrapId = {};
  std::optional<std::string> personalSetupRequestId = {};
};

// The state personal resolutions are valid for: equal generations give the
// same answer, so a remembered failure or a running lookup is reused only
// under the generation it was made in.
struct PersonalDekResolutionGeneration {
  bool sourceAvailable = true;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t wrapGeneration = 0;
  std::uint64_t keyGeneration = 0;
  std::optional<std::string> recoveryGeneration = {};

  auto operator<=>(const PersonalDekResolutionGeneration&) const = default;
};

struct PersonalDekNegativeResolution {
  PersonalDekResolutionGeneration generation = {};
  crypto::DekResolutionResult result = {};
};

// The named arguments of a personal data-key generation.
struct PersonalDekGeneration {
  std::optional<std::string> expectedUmkKeyId = {};
  std::optional<std::string> personalDekWrapId = {};
  std::optional<std::string> personalSetupRequestId = {};
  std::optional<std::string> recoveryOperationId = {};
};

struct DekWrapStoreOptions {
  PersonalMutationBinding binding = {};  // recoveryMutation unused
  // None keeps a stored value and writes false only when there is none.
  std::optional<bool> uploadedToServer = {};
};

struct DekWrapMetadataUpdate {
  nlohmann::ordered_json extraMetadata = nlohmann::ordered_json::object();
  std::optional<std::string> lastUploadAttemptId = {};
  std::optional<std::string> setupDekId = {};
  std::optional<std::string> setupRequestId = {};
  std::optional<std::string> setupUmkKeyId = {};
  std::optional<bool> uploadedToServer = {};
  std::optional<Instant> uploadedToServerAt = {};
  std::optional<std::string> workspaceId = {};
};

// The named arguments of a verified publication mark: the backend's row id
// and, for a staged Personal set-up, what binds the mark to it.
struct WrapPublicationVerified {
  std::optional<std::string> apiRowId = {};
  std::optional<std::string> setupRequestId = {};
  std::optional<std::string> setupUmkKeyId = {};
  std::optional<std::string> setupDekId = {};
};

// The wrap id a data-key wrap's AAD binds: its metadata's "wrap_id" when
// that is a non-empty text, else the record's derived wrap id.
std::string resolveDekWrapId(const crypto::DekWrapRecord& record);

class EpochKeyManager : public std::enable_shared_from_this<EpochKeyManager> {
 public:
  EpochKeyManager(std::shared_ptr<SecureStorage> secureStorage, std::shared_ptr<AppLogger> log,
                  EpochKeyManagerOptions options = {}, crypto::RandomSource& random = crypto::SecureRandom::instance(),
                  const Clock& clock = SystemClock::instance());
  EpochKeyManager(const EpochKeyManager&) = delete;
  EpochKeyManager& operator=(const EpochKeyManager&) = delete;

  // --- Keys and identity
  // Loads the latest key ids and the device wraps once; a failed load is
  // tried again by the next call. Overlapping calls share one load.
  Task<void> warmup();
  // The account user id of the stored access token, or none.
  Task<std::optional<std::string>> getCurrentUserId();
  // The UMK of the latest or last chosen key id, from memory only.
  Task<std::optional<ResolvedKey>> authoritativeUmk();
  void setUmkKeypairRecord(std::optional<nlohmann::ordered_json> record);
  // The UMK to use: the override, else the last chosen, latest or first
  // held; a missing one is refreshed from the backend once per key id.
  Task<std::optional<ResolvedKey>> resolveUmk(std::optional<std::string> kidOverride = std::nullopt);
  // Whether a UMK resolves without a key id (which may ask the backend once).
  Task<bool> hasUnlockedUmk();
  // The UMK, created with its device wrap and a first personal data key
  // when there is none.
  Task<ResolvedKey> ensureUmk(EnsureUmkOptions options = {});
  // Opens fetched UMK wraps, latest key id first; wraps that do not open
  // are summarised in one log line, never raised.
  Task<void> importUmkWraps(std::vector<crypto::KeyWrapRecord> wraps, std::optional<crypto::SecretText> recoveryPassword,
                            std::optional<crypto::SecretKey> recoverySecret, UmkImportOptions options = {});
  // An absent value keeps the stored one; always persisted.
  Task<void> updateLatestKids(std::optional<std::string> umkKid,
                              std::optional<std::map<std::string, std::string>> tkKids = std::nullopt);
  void setUmkRefreshCallback(UmkRefreshCallback callback) { umkRefreshCallback_ = std::move(callback); }

  // --- Team keys
  Task<std::optional<ResolvedKey>> resolveTk(std::string workspaceId, std::optional<std::string> keyId = std::nullopt);
  // The workspace's TK, created (with a first workspace data key) when none.
  Task<ResolvedKey> ensureTk(std::string workspaceId);
  // Keys are filed only under `workspaceId`; a wrap naming another
  // workspace is skipped.
  Task<void> importTkWraps(std::string workspaceId, std::vector<crypto::KeyWrapRecord> wraps,
                           std::optional<crypto::SecretText> recoveryPassword,
                           std::optional<crypto::SecretKey> recoverySecret);
  void setWorkspaceMemberIdentity(const std::string& workspaceId, const std::string& memberUserId);
  bool hasTeamKey(const std::string& workspaceId) const;
  bool isTeamAccessRevoked(const std::string& workspaceId) const { return revokedTkWorkspaces_.contains(workspaceId); }
  // Insertion order of the workspaces, revoked ones left out.
  std::vector<std::string> availableTeamWorkspaces() const;
  void setTkRefreshCallback(TkRefreshCallback callback) { tkRefreshCallback_ = std::move(callback); }

  // --- Data keys
  Task<crypto::DekResolutionResult> resolveDekForEpoch(schema::EpochEntity epoch, bool skipEnqueue = false);
  // The UMK of a private Epoch, the team key of a team Epoch.
  Task<std::optional<ResolvedKey>> resolveForEpoch(schema::EpochEntity epoch);
  Task<crypto::DekResolutionResult> resolvePersonalDekById(
      std::string dekId, std::optional<crypto::DekResolutionStatus> deferredRemoteStatus = std::nullopt);
  std::optional<crypto::SecretKey> getPersonalDek(const std::string& dekId) const;
  // ArgumentError unless exactly 32 bytes. Runs no guard.
  void addPersonalDek(const std::string& dekId, const crypto::SecretKey& dek);
  // Through the recovery source guard of the operation.
  Task<void> addRecoveryPersonalDek(crypto::SecretKey dek, std::string dekId, std::string recoveryOperationId);
  void notifyPersonalDekSourceChanged();
  std::optional<crypto::SecretKey> getWorkspaceDek(const std::string& dekId) const;
  void addWorkspaceDek(const std::string& dekId, const crypto::SecretKey& dek);
  // A new personal DEK under the current UMK, uploaded unless deferred.
  Task<std::optional<ResolvedKey>> createPersonalDek(bool deferUpload = false,
                                                     std::optional<std::string> expectedUmkKeyId = std::nullopt,
                                                     std::optional<std::string> recoveryOperationId = std::nullopt);
  // None for a revoked workspace.
  Task<std::optional<ResolvedKey>> createWorkspaceDek(std::string workspaceId);
  void setDekWrapCallbacks(DekWrapCallbacks callbacks);
  void attachDekPrefetch(std::shared_ptr<DekPrefetchPort> prefetch) { dekPrefetch_ = std::move(prefetch); }

  // --- Recovery wraps opened exactly (never raise; none or false instead).
  // Only Access Code or Access Password wraps whose kek block names the
  // record's own wrap type; never the device KEK.
  Task<bool> verifyRecoveryWrapExact(crypto::KeyWrapRecord record, std::optional<crypto::SecretText> recoveryPassword,
                                     std::optional<crypto::SecretKey> recoverySecret);
  Task<std::optional<crypto::SecretKey>> unwrapRecoveryCandidateUmkExact(
      crypto::KeyWrapRecord record, std::string expectedUmkKeyId, std::optional<crypto::SecretText> recoveryPassword,
      std::optional<crypto::SecretKey> recoverySecret);
  Task<std::optional<crypto::SecretKey>> unwrapRecoveryCandidatePersonalDekExact(crypto::DekWrapRecord record,
                                                                                 crypto::SecretKey candidateUmk,
                                                                                 std::string dekId,
                                                                                 std::string umkKeyId);
  // The wrap id bound inside the record's envelope is its wrapId.
  static bool isRecoveryWrapIdentityProven(const crypto::KeyWrapRecord& record);

  // --- Access Code and Access Password wraps of a UMK (recovery_wraps.cc)
  // New records, not stored.
  Task<crypto::KeyWrapRecord> createRecoveryWrapForUmk(crypto::SecretKey umk, std::string keyId,
                                                       crypto::SecretKey accessCode);
  Task<crypto::KeyWrapRecord> createRecoveryPasswordWrapForUmk(crypto::SecretKey umk, std::string keyId,
                                                               crypto::SecretText accessPassword);
  Task<void> storeRecoveryWrap(crypto::KeyWrapRecord record);
  // A candidate UMK's wrap, through the operation's candidate guard.
  Task<void> storeRecoveryCandidateWrap(std::string recoveryOperationId, crypto::KeyWrapRecord record);
  Task<void> removeRecoveryWrap(std::string wrapId);
  // A malformed store fails; any other read error lists nothing.
  Task<std::vector<crypto::KeyWrapRecord>> getStoredRecoveryWraps();
  Task<std::vector<crypto::LegacyRecoveryWrapRecord>> getLegacyRecoveryWraps();
  Task<std::vector<crypto::KeyWrapRecord>> getWrapsNeedingServerUpload();
  // Never a wrap removed from, blocked for, or being revoked from the folder.
  Task<std::vector<crypto::KeyWrapRecord>> getWrapsNeedingFilesystemSync();
  // Every wrap the folder may hold becomes pending for it again.
  Task<void> clearFilesystemSyncFlags();
  Task<void> markWrapPublicationPending(std::string wrapId, std::string target);
  Task<void> markWrapPublicationVerified(std::string wrapId, std::string target, WrapPublicationVerified how = {});
  Task<void> markWrapPublicationFailed(std::string wrapId, std::string failureCode, std::string target);
  Task<void> markWrapTargetRemoved(std::string wrapId, std::string target);
  Task<void> markWrapUnlockVerified(std::string wrapId, std::string target);
  Task<void> markPersonalWrapSuperseded(std::string wrapId);
  // Never fails: an unreadable document lists nothing.
  Task<std::vector<crypto::DekWrapRecord>> getDekWrapsNeedingServerUpload();
  // A deferred personal DEK under the candidate UMK, bound to the operation.
  Task<std::optional<ResolvedKey>> createRecoveryCandidatePersonalDek(std::string candidateUmkKeyId,
                                                                      std::string recoveryOperationId);

  // --- UMK key pair and team-key member wraps (umk_keypair_wraps.cc)
  // None without an account user id; nothing is stored or sent.
  Task<std::optional<nlohmann::ordered_json>> generateAndWrapUmkKeypair(crypto::SecretKey umk, std::string umkKeyId,
                                                                        bool quietSensitiveContext = false);
  // The TK wrapped to the recipient's key pair; none without a user id or
  // for a record lacking "public_key" or "umk_key_id".
  Task<std::optional<crypto::KeyWrapRecord>> createUmkKeypairWrapForTk(crypto::SecretKey tk, std::string tkKeyId,
                                                                       nlohmann::ordered_json recipientRecord,
                                                                       std::string workspaceId);
  // Whether the wrap opens, through the candidate key pair, to exactly this
  // TK. The candidate is used for this unwrap only; the cached record is
  // never replaced, so a concurrent unwrap never sees the candidate.
  Task<bool> verifyUmkKeypairTkWrap(crypto::SecretKey tk, nlohmann::ordered_json candidateRecord,
                                    crypto::KeyWrapRecord wrap);
  Task<std::optional<crypto::SecretKey>> unwrapUmkKeypairPrivateKeyForAuthority(std::string umkKeyId,
                                                                                nlohmann::ordered_json record);
  // Uses no key of the manager and writes no log line.
  static std::optional<crypto::SecretKey> unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(
      const std::string& userId, const nlohmann::ordered_json& record, const crypto::Bytes& umkBytes,
      const std::string& umkKeyId);
  static std::optional<crypto::SecretKey> unwrapUmkKeypairPrivateKeyWithRetainedUmkForAuthority(
      const std::string& userId, const nlohmann::ordered_json& record, const crypto::SecretKey& umk,
      const std::string& umkKeyId);

  // --- Data-key wraps
  Task<std::vector<crypto::DekWrapRecord>> getStoredPersonalDekWraps(std::string dekId);
  Task<void> importDekWraps(std::vector<crypto::DekWrapRecord> records,
                            std::optional<std::string> setupRequestId = std::nullopt,
                            std::optional<std::string> setupUmkKeyId = std::nullopt);
  Task<void> markDekWrapUploadedToServer(std::string id, std::string domain, DekWrapMetadataUpdate binding = {});
  Task<void> markWorkspaceDekWrapConflict(std::string id, std::string workspaceId);
  Task<void> markWorkspaceDekWrapBlocked(std::string id, std::string workspaceId);
  Task<void> markWorkspaceDekWrapReconciled(std::string id, std::string workspaceId);
  Task<void> markPersonalDekWrapSuperseded(std::string id);
  // The number of workspace wraps blocked for authorization put back to
  // "pending"; 0 when there were none or on any error.
  Task<int> requeueBlockedWorkspaceDekWrapsAfterAuthentication();

  // --- Revocation and retention (key_revocation.cc). Each refusal comes
  // before anything in memory or storage changes; a storage failure after
  // the in-memory step leaves memory narrowed and storage partly pruned.
  // Workspace id -> the data-key ids that unsent team Epochs still need.
  using PendingTeamDeks = std::map<std::string, std::set<std::string>>;
  // Forgets every key and deletes every key document but the set-up marker.
  Task<void> clearAllKeys();
  // Drops team keys and workspace data keys of every workspace outside
  // `retainedWorkspaceIds`, keeping what `pending` needs (and listing those
  // workspaces as revoked).
  Task<void> clearAllTeamKeys(std::set<std::string> retainedWorkspaceIds, PendingTeamDeks pending = {});
  // Marks every other known workspace revoked; deletes nothing.
  Task<void> revokeTeamWorkspacesExcept(std::set<std::string> retainedWorkspaceIds);
  // Keeps only that UMK and that personal data key, in memory and storage.
  Task<void> retainOnlyPersonalKeys(std::string personalDekId, std::string umkKeyId);
  Task<void> setUmk(crypto::SecretKey umk, std::string keyId);
  Task<void> restoreRecoverySourceUmk(crypto::SecretKey umk, std::string keyId, std::string recoveryOperationId);
  Task<void> setRecoveryCandidateUmk(crypto::SecretKey umk, std::string keyId, std::string recoveryOperationId);
  // After warm-up: the workspaces with a team key that are not revoked.
  Task<std::vector<std::string>> listAvailableTeamWorkspaces();

 private:
  using KeyIdsByWorkspace = std::map<std::string, std::set<std::string>>;
  Task<void> installUmk(crypto::SecretKey umk, std::string keyId, PersonalMutationBinding binding);
  std::set<std::string> knownTeamWorkspaces() const;
  Task<void> assertRequiredTeamWrapsPersisted(KeyIdsByWorkspace required);
  Task<void> retainTeamWrapsForKeys(KeyIdsByWorkspace kept);
  Task<void> retainTeamLatestKids(KeyIdsByWorkspace kept);
  Task<void> retainWorkspaceDekWraps(KeyIdsByWorkspace keptDeks);
  void narrowTeamKeysInMemory(const std::set<std::string>& retained, const KeyIdsByWorkspace& kept,
                              const std::set<std::string>& keptDeks);

 public:
  // --- Personal access set-up state and current-account access
  // (personal_access_setup.cc, current_account_access.cc)
  static constexpr char kPersonalAccessSetupStateKey[] = "epoch_personal_access_setup_state_v1";
  // The set-up marker: "in_progress", "complete:<umkKeyId>" or
  // "device-confirmed:<umkKeyId>"; none when absent.
  Task<std::optional<std::string>> readPersonalAccessSetupMarker();
  Task<void> markPersonalAccessSetupStarted();
  // PersonalAccessSetupIncomplete unless the current UMK is durable here.
  Task<void> markPersonalAccessSetupCompleted();
  // May ask the backend for the current UMK.
  Task<bool> isPersonalAccessSetupIncomplete();
  Task<bool> hasCompletedPersonalAccessSetup();
  Task<void> assertPersonalAccessSetupComplete();
  // assertPersonalAccessSetupComplete as a guard; the manager must outlive it.
  PersonalKeyCheck assertPersonalAccessSetupCompleteCheck();
  // From what this device holds only; never asks the backend.
  Task<bool> inspectLocalPersonalAccessSetupCompletion();
  Task<bool> hasDurableUmk(std::string umkKeyId);
  // Proves the staged keys open and belong together, then imports them.
  // A refusal after the UMK import takes a UMK that was not held before
  // back out again, so a later run starts from the same state.
  Task<void> importPersonalAccessSetupStaging(std::string principalId, crypto::DekWrapRecord dekWrap,
                                              std::optional<crypto::SecretText> recoveryPassword,
                                              std::optional<crypto::SecretKey> recoveryCode,
                                              std::string setupRequestId, nlohmann::ordered_json keypairRecord,
                                              crypto::KeyWrapRecord umkWrap);
  // Whether a server recovery wrap is shaped exactly as this application
  // writes them, so that opening it proves the key.
  static bool canVerifyCurrentAccountRecoveryWrap(const crypto::KeyWrapRecord& record);
  Task<std::optional<crypto::SecretKey>> unwrapCurrentAccountRecoveryMethod(
      crypto::KeyWrapRecord record, std::optional<crypto::SecretText> recoveryPassword,
      std::optional<crypto::SecretKey> recoveryCode, std::string expectedUmkKeyId);
  // Makes the given UMK durable here (when a data-key wrap proves it) and
  // records set-up as complete for it.
  Task<bool> confirmCurrentAccountAccess(std::optional<std::string> dekId, std::vector<crypto::DekWrapRecord> dekWraps,
                                         crypto::SecretKey umk, std::string umkKeyId);
  // Confirms the durable UMK by an account data-key wrap it opens.
  Task<bool> confirmCurrentAccountDeviceAccess(std::string dekId, std::vector<crypto::DekWrapRecord> dekWraps,
                                               std::string umkKeyId);

 private:
  static bool hasVerifiedLegacyRecoveryMethod(const std::vector<crypto::KeyWrapRecord>& wraps,
                                              const std::string& umkKeyId);
  Task<bool> matchesDurableUmk(crypto::SecretKey key, std::string umkKeyId);
  Task<std::optional<std::string>> locallyKnownUmkKeyId();
  Task<void> writePersonalAccessSetupMarker(std::string value);
  Task<void> verifyPersonalAccessSetupStaging(std::string principalId, crypto::DekWrapRecord dekWrap,
                                              std::optional<crypto::SecretText> recoveryPassword,
                                              std::optional<crypto::SecretKey> recoveryCode,
                                              nlohmann::ordered_json keypairRecord, crypto::KeyWrapRecord umkWrap);
  Task<void> importStagedKeys(std::string setupRequestId, crypto::DekWrapRecord dekWrap,
                              std::optional<crypto::SecretText> recoveryPassword,
                              std::optional<crypto::SecretKey> recoveryCode, crypto::KeyWrapRecord umkWrap);
  Task<std::optional<nlohmann::ordered_json>> storedUmkDeviceWrapEntry(std::string umkKeyId);
  // Forgets a UMK in memory and puts its device wrap back as it was.
  Task<void> forgetUmk(std::string umkKeyId, std::optional<std::string> previousAuthoritative,
                       std::optional<nlohmann::ordered_json> previousDeviceWrap);
  static std::optional<crypto::KeyWrapRecord> currentAccountProofWrap(const crypto::KeyWrapRecord& record);
  static bool matchesRecoveryProofId(const nlohmann::ordered_json* value, const std::string& envelopeWrapId);
  Task<bool> canDecryptAccountDek(std::string dekId, std::vector<crypto::DekWrapRecord> dekWraps,
                                  crypto::SecretKey umk, std::string umkKeyId);
  void cacheConfirmedAccountUmk(const std::string& umkKeyId, const crypto::SecretKey& umk);
  // The latest UMK key id, persisted, after the authority assertion for it.
  Task<void> recordConfirmedLatestUmkKid(std::string umkKeyId);

 public:

 private:
  friend class EpochKeyManagerTestAccess;

  // --- Key import and choice (key_import.cc)
  std::optional<std::string> chooseUmkKeyId(const std::optional<std::string>& kidOverride) const;
  std::optional<std::string> chooseTkKeyId(const std::string& workspaceId,
                                           const std::optional<std::string>& keyId) const;
  void rememberUmk(const std::string& keyId, const crypto::SecretKey& key);
  // Makes KEY the current UMK in memory, both as authoritative and latest,
  // and drops what was resolved under the previous one.
  void adoptCurrentUmk(const std::string& keyId, const crypto::SecretKey& key);
  void rememberTk(const std::string& workspaceId, const std::string& keyId, const crypto::SecretKey& key);
  Task<void> recordUnlockVerified(crypto::KeyWrapRecord wrap, std::string target);
  // The automatic refresh of one workspace's team keys; its failure, if any.
  Task<std::exception_ptr> runTkRefresh(std::string workspaceId);

  // --- Personal data-key resolution (personal_dek_resolution.cc)
  PersonalDekResolutionGeneration currentPersonalDekResolutionGeneration() const;
  bool personalSourceAvailable() const;
  bool hasPersonalFetchCallback() const;
  Task<crypto::DekResolutionResult> resolvePersonalDekForEpochOnce(std::string dekId, bool enqueue);
  Task<crypto::DekResolutionResult> resolvePersonalDekForGeneration(std::string dekId,
                                                                    PersonalDekResolutionGeneration generation,
                                                                    bool enqueue);
  struct PersonalCandidate {
    crypto::DekWrapRecord record;
    bool serverConfirmed = false;
  };
  Task<std::optional<crypto::SecretKey>> unwrapPersonalCandidate(const crypto::DekWrapRecord& record,
                                                                 const crypto::SecretKey& umk,
                                                                 const std::optional<std::string>& accountUserId);

  // --- Workspace data-key and team-key resolution (workspace_dek_resolution.cc)
  Task<crypto::DekResolutionResult> resolveWorkspaceDekById(std::string workspaceId, std::string dekId);
  Task<std::optional<crypto::SecretKey>> resolveTkById(std::string workspaceId, std::string keyId);
  std::optional<ResolvedKey> heldCurrentTk(const std::string& workspaceId) const;

  // --- Data-key generation (dek_generation.cc)
  Task<std::optional<std::string>> generatePersonalDek(bool deferUpload, crypto::SecretKey umk, std::string umkKeyId,
                                                       PersonalDekGeneration how = {});
  Task<std::optional<std::string>> generateWorkspaceDek(crypto::SecretKey tk, std::string tkKeyId,
                                                        std::string workspaceId);
  Task<void> ensurePersonalDekForExistingUmk(EnsureUmkOptions options, crypto::SecretKey umk, std::string umkKeyId);
  Task<void> ensureWorkspaceDekForExistingTk(crypto::SecretKey tk, std::string tkKeyId, std::string workspaceId);
  // The creations behind ensureUmk and ensureTk: the key is stored before
  // it becomes current.
  Task<ResolvedKey> createUmk(EnsureUmkOptions options);
  Task<ResolvedKey> createTk(std::string workspaceId);
  std::optional<ResolvedKey> heldUmk(const std::optional<std::string>& keyId) const;

  // --- Crypto core (key_manager_crypto.cc)
  Task<crypto::SecretKey> loadOrCreateDeviceKek();
  crypto::Bytes randomBytes(std::size_t count);
  Task<KeyIdentityContext> resolveIdentity();
  Task<std::optional<std::string>> deriveWorkspaceMemberUserId(std::string workspaceId);
  Task<std::optional<nlohmann::ordered_json>> buildAad(KeyIdentityContext identity, std::string keyId,
                                                       std::string scope, std::optional<std::string> workspaceId,
                                                       std::string wrapId, std::string wrapType);
  struct KekDerivation {
    bool legacyUmkUserBinding = false;
    bool quietCandidateFailure = false;
    // The key pair that opens a "umk_keypair" wrap, in place of the cached one.
    std::optional<nlohmann::ordered_json> keypairRecord = {};
  };
  Task<crypto::SecretKey> deriveKek(crypto::SecretKey deviceKek, KeyIdentityContext identity,
                                    nlohmann::ordered_json kekBlock, std::optional<crypto::SecretText> recoveryPassword,
                                    std::optional<crypto::SecretKey> recoverySecret, crypto::KeyWrapRecord record,
                                    KekDerivation how);
  Task<crypto::SecretKey> deriveRecoveryKek(const nlohmann::ordered_json& kekBlock, const std::string& type,
                                            const KeyIdentityContext& identity,
                                            std::optional<crypto::SecretText> recoveryPassword,
                                            std::optional<crypto::SecretKey> recoverySecret,
                                            const crypto::KeyWrapRecord& record, KekDerivation how);
  Task<crypto::SecretKey> deriveUmkKeypairKek(const nlohmann::ordered_json& kekBlock,
                                              const KeyIdentityContext& identity, const crypto::KeyWrapRecord& record,
                                              const KekDerivation& how);
  struct UnwrapInput {
    KeyUnwrapFailureCollector failureCollector = {};
    std::optional<crypto::SecretText> recoveryPassword = {};
    std::optional<crypto::SecretKey> recoverySecret = {};
    std::optional<nlohmann::ordered_json> keypairRecord = {};
  };
  Task<std::optional<crypto::SecretKey>> tryUnwrap(crypto::KeyWrapRecord record, crypto::SecretKey deviceKek,
                                                   KeyIdentityContext identity, UnwrapInput input);
  Task<std::optional<crypto::SecretKey>> retryLegacyUmkUnwrap(
      const crypto::KeyWrapRecord& record, const std::string& envelope, const nlohmann::ordered_json& kekBlock,
      nlohmann::ordered_json aad, const crypto::SecretKey& deviceKek, const KeyIdentityContext& identity,
      const UnwrapInput& input);
  static std::optional<std::string> recipientUmkKeyIdFrom(const nlohmann::ordered_json& kekBlock);
  // Recovery wraps: the checks both exact unwraps share, then the unwrap.
  Task<std::optional<crypto::SecretKey>> unwrapRecoveryWrapExactly(crypto::KeyWrapRecord record,
                                                                   std::optional<crypto::SecretText> recoveryPassword,
                                                                   std::optional<crypto::SecretKey> recoverySecret);

  // --- Recovery wrap store (recovery_wraps.cc): each change one whole
  // read-modify-write under the store's gate, with the checks and the
  // personal assertion before its single write.
  Task<void> storeRecoveryWrapRecord(crypto::KeyWrapRecord record, PersonalMutationBinding binding);
  Task<void> updateWrapTargetStatus(std::string wrapId, crypto::AccessMethodTargetStatus status, std::string target,
                                    WrapPublicationVerified how = {});
  Task<void> markWrapTarget(std::string wrapId, std::string target, crypto::AccessMethodTargetState state,
                            std::optional<std::string> failureCode = std::nullopt);
  crypto::KeyWrapRecord sealRecoveryWrap(const crypto::SecretKey& umk, const std::string& keyId,
                                         const std::string& wrapId, const std::string& wrapType,
                                         const nlohmann::ordered_json& aad, const crypto::SecretKey& kek,
                                         nlohmann::ordered_json params, const std::optional<std::string>& userId);

  // --- UMK key pair (umk_keypair_unwrap.cc)
  Task<std::optional<crypto::SecretKey>> unwrapUmkKeypairPrivateKey(std::string recipientUmkKeyId,
                                                                    nlohmann::ordered_json keypairRecord, bool quiet);

  // --- Personal mutation assertions (personal_mutation_assertions.cc)
  Task<void> assertPersonalDekMutationAllowed(PersonalMutationBinding binding);
  Task<void> assertPersonalAuthorityMutationAllowed(PersonalMutationBinding binding);
  Task<void> assertSetupImportAllowed(const PersonalMutationBinding& binding);
  Task<void> assertUnboundOrSetupMutationAllowed(const PersonalMutationBinding& binding);

  // --- Device wraps and latest key ids (device_wrap_storage.cc)
  Task<void> persistDeviceWrap(crypto::SecretKey key, std::string keyId, std::string scope,
                               std::optional<std::string> workspaceId, PersonalMutationBinding binding = {},
                               bool requireAbsent = false);
  Task<void> storeDeviceWrap(crypto::KeyWrapRecord record, PersonalMutationBinding binding = {},
                             bool requireAbsent = false);
  Task<void> loadDeviceWraps();
  void loadUmkDeviceWrap(const crypto::KeyWrapRecord& record, const std::optional<crypto::SecretKey>& key);
  void loadTkDeviceWrap(const std::string& workspaceId, const crypto::KeyWrapRecord& record,
                        const std::optional<crypto::SecretKey>& key);
  Task<void> loadLatestKids();
  Task<void> persistLatestKids();
  Task<std::optional<crypto::SecretKey>> readDurableUmk(std::string keyId);
  Task<void> warmupOnce();

  // --- Document maintenance (key_document_maintenance.cc)
  Task<void> removeJsonKeyFromStorage(std::string member, std::string storageKey);
  Task<void> removeTeamWrapsFromStorage();
  Task<void> removeTeamLatestKidsFromStorage();
  Task<void> removeWorkspaceDekWrapsFromStorage();
  Task<void> retainJsonEntriesInStorage(std::set<std::string> idsToKeep, std::string member, std::string storageKey,
                                        std::optional<std::string> recordIdField = std::nullopt);

  // --- Account identity (account_user_id.cc)
  Task<std::optional<std::string>> defaultUserIdResolver();

  // --- Data-key wraps (dek_wrap_storage.cc, dek_wrap_import.cc)
  Task<void> storeDekWrap(crypto::DekWrapRecord record, DekWrapStoreOptions options = {});
  Task<std::vector<crypto::DekWrapRecord>> getStoredDekWraps(std::string dekId, std::string domain,
                                                             std::optional<std::string> workspaceId = std::nullopt);
  Task<std::optional<crypto::DekWrapRecord>> getStoredDekWrap(std::string dekId);
  Task<void> updateDekWrapMetadata(std::string id, std::string domain, DekWrapMetadataUpdate update);
  Task<bool> personalContentKeyMetadataNeedsHydration(std::string dekId);
  Task<void> hydratePersonalContentKeyMetadata(crypto::DekWrapRecord record);
  Task<void> recordImportedContentKey(const crypto::DekWrapRecord& record, const std::optional<std::string>& userId);
  std::string nowUtcText() const;

  void trace(const std::string& line) const;

  // Collaborators
  KeyDocuments documents_;
  std::shared_ptr<AppLogger> log_;
  EpochKeyManagerOptions options_;
  crypto::RandomSource& random_;
  const Clock& clock_;
  crypto::KeyWrapV1 keyWrapper_;
  crypto::DekWrap dekWrapper_;
  SingleFlight<int, void> warmupFlight_;
  SingleFlight<int, ResolvedKey> umkCreation_;
  SingleFlight<std::string, ResolvedKey> tkCreation_;

  // In-memory key state
  std::map<std::string, crypto::SecretKey> umkKeysById_;
  std::map<std::string, std::map<std::string, crypto::SecretKey>> tkKeysByWorkspace_;
  std::optional<std::string> latestUmkKid_;
  std::map<std::string, std::string> latestTkKids_;
  std::optional<std::string> authoritativeUmkKid_;
  std::map<std::string, std::string> currentTkKids_;
  std::set<std::string> revokedTkWorkspaces_;
  std::map<std::string, std::string> workspaceMemberUserIds_;
  std::set<std::string> umkRefreshAttempted_;
  std::set<std::string> tkRefreshAttempted_;
  std::map<std::string, crypto::SecretKey> personalDeks_;
  std::map<std::string, crypto::SecretKey> workspaceDeks_;
  // Insertion order of the key maps above, for "the first key held".
  std::vector<std::string> umkInsertionOrder_;
  std::vector<std::string> tkWorkspaceOrder_;
  std::map<std::string, std::vector<std::string>> tkInsertionOrder_;
  std::map<std::string, PersonalDekNegativeResolution> personalDekNegativeCache_;
  // DEK id -> the content-key owner already compared with the account.
  std::map<std::string, std::string> comparedPersonalDekOwners_;
  using PersonalFlightKey = std::tuple<std::string, PersonalDekResolutionGeneration, bool>;
  SingleFlight<PersonalFlightKey, crypto::DekResolutionResult> personalDekResolutionsInFlight_;
  UmkRefreshCallback umkRefreshCallback_;
  TkRefreshCallback tkRefreshCallback_;
  DekWrapCallbacks dekWrapCallbacks_;
  std::shared_ptr<DekPrefetchPort> dekPrefetch_;
  std::uint64_t personalDekSourceGeneration_ = 0;
  std::uint64_t personalDekWrapGeneration_ = 0;
  std::uint64_t personalKeyGeneration_ = 0;
  std::optional<nlohmann::ordered_json> umkKeypairRecord_;
  bool warmedUp_ = false;
};

}  // namespace qv::keys
