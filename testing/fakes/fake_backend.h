// A loopback stand-in for the service's backend (127.0.0.1, an ephemeral
// port), one server for the account, portal and sync bases:
// - the account base answers "POST /token/" for the accounts added here,
//   "POST /token/refresh/" as set by answerRefreshWith (rotation on or off,
//   401, an already expired access token) after an optional delay, and
//   "GET /me/" for a bearer token that is well formed and not expired (the
//   account's user with "email_verified", true unless the account says
//   otherwise); "POST /register/" with "resend" sends a new 6-digit code,
//   "POST /verify-email/" with the account's current code verifies it, and
//   "GET /reset-password/" records the address it is asked for;
// - "POST /register/" without "resend" creates an unverified account with a
//   new code and answers its tokens (201), or 400 with field errors for an
//   address or username already taken; "PUT /user/profile/" with a valid
//   bearer token writes the names into the token's account;
// - any route can be scripted: one-shot answers (script) used up in order
//   before the route's standing answer (always), with status, body, delay,
//   a hang until the server stops, HTML bodies and JSON error bodies with
//   machine codes;
// - every request is logged before it is answered.
// Tokens are unsigned JWT-shaped texts (header.claims.signature) with the
// claims chosen by the test. Thread-safe; the server runs on its own threads.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakes/fake_http_server.h"

namespace qv::test {

// A random lower-case UUID version 4.
std::string fakeUuidV4();

class FakeBackend {
 public:
  enum class RefreshAnswer {
    // 200 with a fresh access token and a rotated refresh token.
    rotate,
    // 200 with a fresh access token only.
    noRotation,
    // 401 {"detail": "Token is invalid or expired", "machine_code": "token_not_valid"}.
    unauthorized,
    // 200 with an access token that expired an hour before `now`.
    expiredAccess,
  };

  // `nowSeconds` (seconds since the epoch) is the instant minted tokens are
  // measured from (none: the system clock at each mint); `principal` the
  // "sub" of the access tokens the token routes issue.
  explicit FakeBackend(std::string principal = "fake-principal",
                       std::optional<std::int64_t> nowSeconds = std::nullopt);

  // "http://127.0.0.1:<port>"; the account and portal bases are this URL,
  // the sync base is it followed by "/sync".
  std::string baseUrl() const { return server_.baseUrl(); }
  std::string accountBaseUrl() const { return baseUrl(); }
  std::string portalBaseUrl() const { return baseUrl(); }
  std::string syncBaseUrl() const { return baseUrl() + "/sync"; }
  // The loopback server itself, for stand-ins that add routes of their own
  // (exact routes win over the prefix routes below).
  FakeHttpServer& httpServer() { return server_; }

  // --- Account base
  void answerRefreshWith(RefreshAnswer answer) { answer_ = answer; }
  // Every refresh waits this long before it answers.
  void setRefreshDelay(std::chrono::milliseconds delay);
  // Lifetime of issued access tokens and claims added to each of them.
  void setAccessTokenLifetime(std::chrono::seconds lifetime);
  void setExtraAccessClaims(nlohmann::json claims);
  // An account "POST /token/" signs in; `user` is the "user" member of the
  // answer and the body of "GET /me/" ("email" is filled in when missing).
  void addAccount(const std::string& email, const std::string& password, nlohmann::json user = {});
  // The code the last "POST /register/" resend (or the account's creation)
  // sent to the address; empty for an unknown address.
  std::string verificationCodeFor(const std::string& email) const;
  bool isVerified(const std::string& email) const;
  // The account's user document (null for an unknown address).
  nlohmann::json userOf(const std::string& email) const;
  // The addresses "GET /reset-password/" was asked for, in order.
  std::vector<std::string> passwordResetsRequested() const;

  // --- Scripted answers (method and exact path, no query)
  void script(const std::string& method, const std::string& path, FakeHttpResponse response);
  void always(const std::string& method, const std::string& path, FakeHttpResponse response);
  // The next request to the route hangs until the server stops.
  void hangOnce(const std::string& method, const std::string& path);
  static FakeHttpResponse html(int status, std::string body = "<html><body>Server Error</body></html>");
  // A JSON error body {"detail": ..., "machine_code": ...} (no code when empty).
  static FakeHttpResponse apiError(int status, const std::string& machineCode,
                                   const std::string& detail = "Request refused");

  // --- Project configurations ("GET /portal/project-configs/?workspace_id=
  // &scope="): the body and status answered for one workspace and scope (an
  // array of rows or {"results": [...]}); 200 [] for any other.
  void setProjectConfigs(const std::string& workspaceId, const std::string& scope, nlohmann::json body,
                         int status = 200);

  // --- Request log
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }
  std::vector<FakeHttpRequest> requestsTo(const std::string& method, const std::string& path) const;
  std::size_t countOf(const std::string& method, const std::string& path) const {
    return requestsTo(method, path).size();
  }
  // The refresh tokens "POST /token/refresh/" received, in order.
  std::vector<std::string> refreshTokensReceived() const;
  // The tokens the last token answer carried (empty before any).
  std::string lastIssuedAccessToken() const;
  std::string lastIssuedRefreshToken() const;

  void stop() { server_.stop(); }


  // --- Portal key store: the key routes under "/portal/" over an in-memory
  // store, answered for `userId`. Request bodies must hold exactly the keys
  // the client is to send (in that order too after requireBodyKeyOrder);
  // a body that does not is answered 400 and listed by bodyFaults. Scripted
  // answers of a route come before the store's.
  void enablePortalKeys(const std::string& userId);
  void requireBodyKeyOrder(bool required) { require_key_order_ = required; }
  std::vector<std::string> bodyFaults() const;
  // Stored as given but for a row "id", added when missing.
  void seedUmkWrap(nlohmann::ordered_json wrap);
  void seedTkWrap(nlohmann::ordered_json wrap);
  void seedPersonalDekWrap(nlohmann::ordered_json wrap);
  void seedWorkspaceDekWrap(nlohmann::ordered_json wrap);
  void setActivePersonalDek(const std::string& dekId, int generation);
  // Scripted moves of the account's authority: the n-th next
  // "GET /portal/personal-dek-wraps/active/" first moves the active Personal
  // DEK pointer to the n-th (DEK id, generation), as another device's
  // activation would between two reads; afterwards it stays at the last.
  void movePersonalDekPointerOnRequests(std::vector<std::pair<std::string, int>> pointers);
  std::size_t pendingPersonalDekPointerMoves() const;
  void setActiveWorkspaceDek(const std::string& workspaceId, const std::string& dekId, int generation);
  // Workspace DEK wrap uploads and team recovery grants to this workspace
  // are answered 403.
  void denyWorkspace(const std::string& workspaceId);
  std::vector<nlohmann::ordered_json> storedPersonalDekWraps() const;
  // UMK key pairs ("/portal/umk-keypairs/": POST, GET by row id, GET
  // filtered by "umk_key_id"), one per UMK key id; a grant
  // ("POST /portal/tk-wraps/grant-umk-keypair/") stores a "umk_keypair"
  // team-key wrap and answers it.
  void seedUmkKeypair(nlohmann::ordered_json keypair);
  std::vector<nlohmann::ordered_json> storedUmkKeypairs() const;
  // The account's UMK wraps as the portal key store holds them now.
  std::vector<nlohmann::ordered_json> storedUmkWraps() const;
  std::vector<nlohmann::ordered_json> storedTkWraps() const;

  // --- Personal authority: the data-access state, the reconstruction's
  // preflights, reconstructions and read-back by "request_id" (paths from
  // quillvane/services/access/personal_access_backend_paths.h). Needs
  // enablePortalKeys first: the pointers are the key store's (the latest UMK
  // key id and the active Personal DEK). A preflight is eligible with the
  // store's UMK key id and `dekId` as lineage heads; a committed
  // reconstruction restores the pointers it names, is stored once per
  // request id (the same request again answers the stored response, another
  // one with that id 409 "reconstruction_request_conflict") and is read back
  // by its id (unknown ids: 409 "reconstruction_request_conflict").
  void enablePersonalAuthority(const std::string& dekId, int dekGeneration = 7);
  // "not_set_up", "setup_in_progress" (with `setup`), "existing" (default
  // once enablePersonalAuthority ran) or "recovery_in_progress". Without
  // either call the data-access state follows the key store, as the server's
  // does: "existing" once the account has a UMK wrap, else "setup_in_progress"
  // while a staging is the account's current one (its virgin-bootstrap
  // activation makes the staged keys the account's), else "not_set_up".
  void setDataAccessState(const std::string& state, nlohmann::ordered_json setup = nullptr);
  // The UMK pointer answers 404 while hidden (a reconstruction restores it).
  void hideUmkPointer(bool hidden);
  enum class AuthorityStep { preflight, reconstruction, readback };
  // The next call of that step is refused with the error document of `code`
  // echoing the request's id (an empty code: a bare HTML error page).
  void refuseNext(AuthorityStep step, int status, const std::string& code);
  // The next reconstruction commits, but its answer never arrives (the
  // request hangs until the server stops).
  void dropNextReconstructionResponse();
  // The next committed answer carries a receipt whose digest does not match.
  void corruptNextReceiptDigest();
  std::size_t reconstructionCommits() const;

  // --- Personal set-up staging ("POST" and "GET" on
  // "/portal/personal-access-setup-staging/"). Needs enablePortalKeys first
  // (its user is the staging's principal). A request whose digest holds is
  // staged with row ids, the wrap id derived from the principal and the
  // request id, and every digest, once per request id (the same request
  // again answers the stored staging); while another request's staging is
  // the account's current one a POST answers 409. "GET" gives the current
  // staging, or with "request_id" that request's (404 when none).
  void enableSetupStaging();
  // Another device's staging, as the account's current one.
  void seedCurrentStaging(nlohmann::ordered_json staging);
  // The next new staging is stored, but its answer never arrives.
  void dropNextStagingResponse();
  // The request ids staged so far, in the order they were first staged.
  std::vector<std::string> stagedRequestIds() const;
  // True once a staging was stored, false after `patience` without one.
  bool waitForStaging(std::chrono::milliseconds patience);
  std::optional<nlohmann::ordered_json> currentStaging() const;

  // --- Personal DEK activation lineage: selections, the two commits
  // ("POST /portal/personal-dek-wraps/" with `make_active` and
  // "POST /portal/personal-dek-wraps/active/") and the read-back by
  // "request_id" on "/portal/personal-dek-activation-lineage/". Needs
  // enablePortalKeys first: the active Personal DEK pointer is the key
  // store's (setActivePersonalDek), which a commit moves. A selection is
  // answered with mode evidence and the UMK lineage head and remembered per
  // request id; a commit must carry the transition request built from it,
  // with the expected pointer still standing, and is kept once per request
  // id; a read-back of an uncommitted request answers the lineage error.
  void enableDekActivationLineage();
  enum class ActivationStep { selection, commit, readback };
  // The next call of that step is refused with a bounded error of `code`
  // echoing the request id (an empty code: an empty body).
  void refuseNextActivation(ActivationStep step, int status, const std::string& code);
  // The next commit is kept, but its answer never arrives.
  void dropNextActivationCommitResponse();
  // The next read-back of a committed request carries a receipt of another
  // commit time (and so another digest).
  void alterNextActivationReadback();
  // Commits the selection request as another run of this device would
  // have: {"selection_response", "request"} as that run journaled them.
  nlohmann::ordered_json seedCommittedActivation(const nlohmann::ordered_json& selectionRequest);
  std::size_t activationCommits() const;
  // --- Source authority enrollment ("/portal/personal-source-authority-
  // enrollment/": the status, read back by "request_id"; "challenges/" and
  // "commits/"; and the staged set-up's "POST /portal/personal-access-setup-
  // staging/enrollment-challenges/"). Needs enablePortalKeys first; from then
  // on an uploaded UMK key pair gets a UUID row id, generation 1 and
  // {"alg": "X25519"} metadata, as the server gives them. A challenge names
  // the latest stored key pair: a fresh X25519 key, the protocol's HKDF label
  // and AES-256-GCM over a random 32-byte secret bound to the challenge's
  // associated data, valid 300 s on the fake's clock. A commit whose secret
  // opens makes the receipt and the anchor; an expired challenge is answered
  // 409 "enrollment_challenge_expired", a commit of another challenge 409
  // "enrollment_request_conflict". `principal` is the selection's and the
  // receipt's canonical principal id.
  void enableSourceAuthorityEnrollment(const std::string& principal, const std::string& mode = "existing_account");
  // The status reported (and answered to a prepare) while not enrolled:
  // "enrollment_pending" by default, or "unlock_required" and the others.
  void setEnrollmentStatus(const std::string& status);
  // The fake's clock in microseconds since the epoch (none: the system clock).
  void setEnrollmentNow(std::optional<std::int64_t> micros);
  // The next read-back answers the committed status with one value changed.
  void changeNextEnrollmentReadback();
  // The enrolled status document, once a commit made one.
  std::optional<nlohmann::ordered_json> enrolledStatus() const;
  // The challenges issued, in order.
  std::vector<nlohmann::ordered_json> enrollmentChallenges() const;
  struct EnrollmentChallengeInput {
    std::string requestId;
    std::string requestDigest;
    std::string challengeId;
    nlohmann::ordered_json selection;
    // The key-pair record's "public_key", as stored.
    std::string devicePublicKey;
    std::string ephemeralPrivateKeyHex;
    std::string saltHex;
    std::string nonceHex;
    std::string secretHex;
    std::string issuedAt;
    std::string expiresAt;
  };
  // The challenge the fake's generator makes of these values (for a vector).
  static nlohmann::ordered_json makeEnrollmentChallenge(const EnrollmentChallengeInput& input);

  // --- Personal history snapshot ("GET /sync/recovery/personal-history-
  // snapshot/" with "operation_id", "scope", "page_size" and "cursor"): the
  // server's history of one recovery operation, served in pages of the
  // asked size (at most 100) behind opaque cursors, each page carrying the
  // manifest whose id the fake computes over all records. An unknown
  // operation is 404 "operation_not_found", an unknown cursor 400
  // "invalid_cursor". Scripted answers of the route come before these.
  struct HistorySnapshotScript {
    std::string operationId;
    std::string principal;
    std::vector<std::string> aliases;
    // Wire documents, served in this order.
    std::vector<nlohmann::ordered_json> records;
    // The manifest's checkpoint digest (64 hex digits).
    std::string checkpointDigest = std::string(64, 'c');
    // Faults: page 2 names page 1's cursor again; page `changedManifestPage`
    // (1-based) carries another checkpoint digest; one page carries every
    // record whatever the page size.
    bool repeatCursor = false;
    int changedManifestPage = 0;
    bool singlePage = false;
  };
  void enableRecoveryHistorySnapshot(HistorySnapshotScript script);
  static constexpr const char* kHistorySnapshotPath = "/sync/recovery/personal-history-snapshot/";

  // --- UMK authority lineage ("/portal/personal-umk-authority-lineage/": the
  // status, read back by "request_id"; "challenges/" and "commits/"). Needs
  // enableSourceAuthorityEnrollment first: a checkpoint's selection names the
  // enrolled anchor and the latest stored key pair, and its challenge is made
  // as the enrollment's is, with the checkpoint's labels, valid 300 s on the
  // lineage clock. A commit whose secret opens makes a "healthy_checkpoint"
  // head receipt, kept once per request id; from then on the status and every
  // prepare answer the enrolled head. An expired challenge's commit is
  // answered 409 "lineage_challenge_expired", another challenge's 409
  // "lineage_challenge_mismatch".
  void enableUmkAuthorityLineage(const std::string& status = "checkpoint_required");
  // The status reported (and answered to a prepare) while no head exists.
  void setLineageStatus(const std::string& status);
  void setLineageNow(std::optional<std::int64_t> micros);
  // Every read-back from now on answers the committed status with another
  // chain length.
  void alterLineageReadbacks();
  // Another device's checkpoint: a head committed for a fresh request id.
  void commitLineageCheckpointElsewhere();
  std::optional<nlohmann::ordered_json> lineageHead() const;
  std::vector<nlohmann::ordered_json> lineageChallenges() const;
  std::size_t lineageCommits() const;

  // --- Recovery inspection (fake_backend_recovery_inspection.cc).
  // Identity ownership preflight ("POST /portal/personal-recovery/identity-
  // ownership-preflight/"): each named alias and each alias the server maps
  // to the principal is classified from its row (no row: absent from the
  // server) by the contract's classification and policy tables, and the
  // observation's `version` is the digest of its preconditions, computed by
  // the fake's own canonical form. A body that is not the request's exact
  // form is answered 400. Scripted answers of the route come before these.
  struct IdentityAliasRow {
    bool present = true;
    // "system", "integration", "other" or "malformed".
    std::string kind = "system";
    // "live", "deleted" or "malformed".
    std::string state = "live";
    // "authenticated_principal", "other_principal", "unassigned", "malformed".
    std::string assignment = "authenticated_principal";
    bool conflicting = false;
    std::int64_t recordCount = 0;
    std::int64_t tombstoneCount = 0;
  };
  void enableIdentityOwnershipPreflight(const std::string& principal,
                                        std::map<std::string, IdentityAliasRow> rows = {});
  void setIdentityAlias(const std::string& aliasId, IdentityAliasRow row);
  // The answer the fake gives for these candidates over these rows.
  static nlohmann::ordered_json identityPreflightDocument(const std::string& principal,
                                                          const std::vector<std::string>& candidates,
                                                          const std::map<std::string, IdentityAliasRow>& rows);
  // 409 with the changed document (and a fifth key when `extraKey`).
  static FakeHttpResponse identityPreflightChanged(bool extraKey = false);
  static constexpr const char* kIdentityPreflightPath = "/portal/personal-recovery/identity-ownership-preflight/";

  // Recovery inspection ("GET /portal/personal-recovery/inspection/"): the
  // "personal_recovery_inspection.v2" document of the account's state with
  // every digest (observation version over its preconditions, the team
  // grant summary's version over itself without it). Answered for a bearer
  // token only; scripted answers of the route come before it.
  struct RecoveryInspectionState {
    std::string principal;
    std::string resolutionStatus = "resolved";
    std::string umkLatestKeyId;
    std::string umkStatus = "authoritative";
    std::string activeDekId;
    std::string dekStatus = "authoritative";
    std::vector<std::string> dekIds;
    std::vector<std::string> recordDekIds;
    std::vector<std::string> unexplainedRecordDekIds;
    // Elements {umk_key_id, covered_dek_ids, active_dek_covered, ...}; none:
    // one element of `umkLatestKeyId` covering every DEK id.
    std::optional<nlohmann::ordered_json> coverage;
    // {status, contract, digest, record_count, tombstone_count}; none: the
    // checkpoint contract, available, with `historyDigest`.
    std::optional<nlohmann::ordered_json> history;
    std::string historyDigest = std::string(64, 'a');
    bool operationPresent = false;
    std::string operationStatus = "none";
    std::vector<nlohmann::ordered_json> operations;
    std::vector<std::string> readinessBlockers;
    bool holdPresent = true;
    std::int64_t affectedWorkspaceCount = 0;
    // "personal_crypto_diagnostic.v1" documents.
    std::vector<nlohmann::ordered_json> diagnostics;
    // The "local_only_eligibility" member: whether the account holds no
    // remote Personal state a device-only completion would leave behind (never
    // while an operation is present).
    bool localOnlyEligible = true;
    std::vector<std::string> localOnlyBlockers;
  };
  void enableRecoveryInspection(RecoveryInspectionState state);
  // The document the fake answers for `state` as given (no key store).
  static nlohmann::ordered_json recoveryInspectionDocument(const RecoveryInspectionState& state);
  // The fake's own digest of a document (members sorted, no blanks).
  static std::string contractDigest(const nlohmann::ordered_json& document);
  static constexpr const char* kRecoveryInspectionPath = "/portal/personal-recovery/inspection/";

  // --- Source-package attestation of a pending recovery ("/portal/personal-
  // recovery/source-package-attestations/": "challenges/", "commits/" and the
  // read-back by "request_id"). Needs enablePortalKeys first; from then on an
  // uploaded UMK key pair gets a UUID row id, generation 1 and {"alg":
  // "X25519"} metadata. A prepare request is answered "challenge_issued",
  // again while its challenge lives "challenge_replayed", and once attested
  // with the commit response. A challenge is made to the anchored key pair
  // (the stored one of `setSourceAttestationUmkKeyId`, else the first stored)
  // on the fake's clock, each new one of a request one generation higher. A
  // commit whose secret opens gets the binding receipt; a refusal is the
  // error document with `retry`.
  void enableSourcePackageAttestation(const std::string& principal);
  void setSourceAttestationUmkKeyId(const std::string& umkKeyId);
  // The fake's clock in microseconds since the epoch (none: the system clock).
  void setSourceAttestationNow(std::optional<std::int64_t> micros);
  // The next `count` commits are refused 409 "source_attestation_challenge_
  // expired" with `retry`, and their challenge is dropped.
  void expireNextSourceAttestationCommits(int count, bool retry = true);
  // The next challenge made for a request that had one keeps the generation
  // of the one before.
  void repeatNextSourceAttestationGeneration();
  // The next read-back carries the receipt resealed with another
  // "registered_at".
  void changeNextSourceAttestationReadback();
  std::vector<nlohmann::ordered_json> sourceAttestationChallenges() const;
  // The error document of the attestation.
  static FakeHttpResponse sourceAttestationError(int status, const std::string& code, bool retry);
  // --- Identity repair of a pending recovery ("/portal/personal-recovery/
  // identity-ownership-mutations/": "challenges/", "proofs/", "commits/",
  // "verifications/"; fake_backend_identity_ownership.cc). Needs the
  // identity preflight and the source-package attestation. A prepare
  // request naming an attested binding gets a challenge sealed to that
  // binding's key pair; the same request again gets the live challenge
  // again, or, once it was dropped, a "challenge_reissued" one a generation
  // higher. A proof of the live challenge whose secret opens gets the proof
  // envelope; one of a dropped challenge is 409 "identity_ownership_
  // challenge_conflict". A commit of the verified proof changes exactly
  // one alias row of the preflight (unassigned to the principal) and
  // answers the receipt (again for a repeated commit); a verification
  // naming the receipt and the current observation gets its receipt.
  void enableIdentityOwnershipMutations(const std::string& principal);
  // The next `count` proofs are refused as conflicts; their challenge is dropped.
  void conflictNextIdentityProofs(int count);
  // The next reissued challenge is two generations higher.
  void skipNextIdentityChallengeGeneration();
  // While held, a commit is recorded but neither applied nor answered.
  void holdIdentityCommits(bool held);
  // Until a commit arrives, at most `patience`; whether one did.
  bool waitForIdentityCommit(std::chrono::milliseconds patience);
  // The next commit answers its receipt but leaves the row as it was.
  void answerNextIdentityCommitWithoutChange();
  std::vector<nlohmann::ordered_json> identityChallenges() const;
  std::size_t identityAliasRowsChanged() const;
  static FakeHttpResponse identityMutationError(int status, const std::string& code, bool retry);
  static constexpr const char* kIdentityMutationsPath = "/portal/personal-recovery/identity-ownership-mutations/";
  // --- Recovery operations (fake_backend_recovery_operation.cc). Creation
  // ("POST /portal/personal-recovery/operations/") makes the operation in
  // "staging" or, for the same binding, resumes it; another binding of the
  // same id is 409 "operation_state_mismatch". Each stage ("POST .../<id>/
  // stages/") must echo the operation's current `expected_observation`
  // (else 409 "operation_observation_mismatch") and records its receipt;
  // "verify_candidate_coverage" moves the operation to "candidate_staged"
  // once the access method, key pair, content key and a wrap of every DEK
  // of the operation are staged, else 409 "candidate_coverage_incomplete".
  // The observation's preconditions name the receipts, so its version moves
  // with every stage. With the inspection enabled, creation demands its
  // observation (409 "observation_mismatch").
  struct RecoveryOperationStage {
    std::string step;
    nlohmann::ordered_json material;
    int status = 0;
  };
  void enableRecoveryOperations();
  // Every stage request in the order received, refused ones included.
  std::vector<RecoveryOperationStage> recoveryOperationStages() const;
  std::optional<nlohmann::ordered_json> recoveryOperationDocument(const std::string& operationId) const;
  static constexpr const char* kRecoveryOperationsPath = "/portal/personal-recovery/operations/";

  // --- Historical re-encryption tickets ("/portal/historical-reencryption-
  // tickets/": the list by "scope" and "workspace_id", and per ticket claim,
  // heartbeat, progress, blocker and complete). Needs enablePortalKeys
  // first (body checks). A claim of a ticket another client holds under a
  // live lease is answered 409, and so are later calls of a client that
  // does not hold the claim or echoes another generation; a claim raises the
  // generation. Calls on a denied workspace's tickets, and its list, are
  // answered 403. Scripted answers of a route come before the store's.
  void seedTicket(nlohmann::ordered_json ticket);
  // A valid open ticket: personal when `workspaceId` is empty (owned by
  // `userId`), else of that workspace.
  static nlohmann::ordered_json historicalTicket(const std::string& id, const std::string& userId,
                                                 const std::string& workspaceId,
                                                 const std::vector<std::string>& sourceDekIds,
                                                 const std::string& targetDekId);
  // The status a completion leaves (default "complete").
  void setTicketCompletionStatus(const std::string& status);
  void denyTicketWorkspace(const std::string& workspaceId);
  std::optional<nlohmann::ordered_json> storedTicket(const std::string& id) const;
  static std::string ticketPath(const std::string& id, const std::string& action);

  // --- Sync service on the sync base ("/sync/handshake/", "/sync/updates/",
  // "/sync/uploads/lease/", "/sync/uploads/", "/sync/reset/"): nodes
  // registered and cursors kept per (workspace, node); uploads decoded and
  // their rows stored once each with a server sequence (an undecodable
  // payload answers 422); updates give the other nodes' rows after a
  // cursor, encoded as one payload;
  // an upload needs the node's live lease; a reset clears the node and
  // answers a new token. Scripted answers of a route come before the
  // service's. Not registered: updates, lease and upload answer 409
  // "NODE_NOT_REGISTERED", a reset 404.
  void enableSyncService();
  struct SyncUpload {
    std::string workspaceId;
    std::string nodeId;
    std::int64_t sequence = 0;
    std::string changeset;
  };
  // One row of a decoded upload, stored once per (workspace, table, "hlc").
  struct SyncStoredRow {
    std::string workspaceId;
    std::string nodeId;
    std::int64_t sequence = 0;
    std::string table;
    nlohmann::ordered_json row;
  };
  enum class ResetRequired { never, once, always };
  void setSyncResetRequired(ResetRequired mode);
  // Answered under "workspace_id" / "schema_version" of every handshake
  // instead of the request's own (none: echo the request / 6).
  void setSyncAnswerScope(std::optional<std::string> workspaceId);
  void setSyncSchemaVersion(std::optional<int> version);
  void setSyncInterval(std::optional<nlohmann::json> seconds);
  // Whether a reset is acknowledged (default yes).
  void setSyncResetAcknowledged(bool acknowledged);
  std::vector<SyncUpload> syncUploads() const;
  // The decoded rows of every upload, in the order stored.
  std::vector<SyncStoredRow> syncStoredRows() const;
  bool syncNodeRegistered(const std::string& workspaceId, const std::string& nodeId) const;
  // The reset tokens answered, in order.
  std::vector<std::string> syncResetTokens() const;
  // The request bodies of one sync path ("/sync/reset/"), decoded, in order.
  std::vector<nlohmann::json> syncBodies(const std::string& path) const;

  // --- Tokens
  // header.payload.signature with the claims as given.
  static std::string mintToken(const nlohmann::json& claims);
  // {"sub": principal, "exp": exp}.
  static std::string mintAccessToken(const std::string& principal, std::int64_t expSeconds);

 private:
  std::int64_t now() const;
  FakeHttpResponse answerLogin(const FakeHttpRequest& request);
  FakeHttpResponse answerRefresh(const FakeHttpRequest& request);
  FakeHttpResponse answerMe(const FakeHttpRequest& request);
  FakeHttpResponse answerResend(const FakeHttpRequest& request);
  FakeHttpResponse answerVerify(const FakeHttpRequest& request);
  FakeHttpResponse answerReset(const FakeHttpRequest& request);
  FakeHttpResponse answerRegister(const nlohmann::json& body);
  FakeHttpResponse answerProfileUpdate(const FakeHttpRequest& request);
  FakeHttpResponse answerProjectConfigs(const FakeHttpRequest& request);
  struct ProjectConfigAnswer {
    int status = 200;
    nlohmann::json body;
  };
  // Under mutex_: by workspace id and scope.
  std::map<std::pair<std::string, std::string>, ProjectConfigAnswer> project_configs_;
  // Under mutex_: a new token pair, remembered as the last issued; `email`,
  // when not empty, is the access token's "email" claim.
  nlohmann::json issueTokens(bool withRefresh, bool expired, const std::string& email = "");
  // Under mutex_: a new code for the account.
  std::string nextCode();

  struct SyncStore;
  std::shared_ptr<SyncStore> sync_;
  struct KeyStore;
  FakeHttpResponse checkedBody(const FakeHttpRequest& request, const std::vector<std::string>& required,
                               const std::vector<std::string>& optional, nlohmann::ordered_json& body);
  void addUmkWrapRoutes(const std::string& wrapId);
  void addUmkKeypairRoutes();
  void addUmkKeypairRowRoute(const std::string& rowId);
  nlohmann::ordered_json withRowId(nlohmann::ordered_json row);

  // Under mutex_: the next scripted pointer move for `userId`, consumed.
  std::optional<nlohmann::ordered_json> nextPersonalPointerMoveLocked(const std::string& userId);
  std::vector<std::pair<std::string, int>> pointer_moves_;

  struct AuthorityStore;
  std::shared_ptr<AuthorityStore> authority_;
  FakeHttpResponse answerDataAccessState(const FakeHttpRequest& request);
  FakeHttpResponse answerPreflight(const FakeHttpRequest& request);
  FakeHttpResponse answerReconstruction(const FakeHttpRequest& request);
  FakeHttpResponse answerReadback(const FakeHttpRequest& request);

  struct StagingStore;
  std::shared_ptr<StagingStore> staging_;
  FakeHttpResponse answerStagingPost(const FakeHttpRequest& request);
  FakeHttpResponse answerStagingGet(const FakeHttpRequest& request);

  struct ActivationStore;
  std::shared_ptr<ActivationStore> activation_;
  FakeHttpResponse answerSelection(const FakeHttpRequest& request);
  // Under mutex_: the selection response for a selection request, or the
  // refusal.
  FakeHttpResponse selectFor(const nlohmann::ordered_json& selectionRequest);
  FakeHttpResponse answerCommit(const nlohmann::ordered_json& body, bool bootstrap);
  // Under mutex_.
  FakeHttpResponse commitLocked(const nlohmann::ordered_json& body, bool bootstrap);
  FakeHttpResponse answerActivationReadback(const FakeHttpRequest& request);
  struct EnrollmentStore;
  std::shared_ptr<EnrollmentStore> enrollment_;
  std::atomic<bool> server_keypair_fields_{false};
  std::int64_t enrollmentNowMicros() const;
  // Under mutex_: the stored UMK key pairs.
  const std::vector<nlohmann::ordered_json>& storedKeypairsLocked() const;
  FakeHttpResponse answerEnrollmentStatus(const FakeHttpRequest& request);
  FakeHttpResponse answerEnrollmentPrepare(const FakeHttpRequest& request);
  FakeHttpResponse answerEnrollmentCommit(const FakeHttpRequest& request);
  FakeHttpResponse answerStagedEnrollment(const FakeHttpRequest& request);
  // Under mutex_: a new challenge for `requestId` over the latest key pair,
  // or over `staged` when the account holds none yet.
  std::optional<nlohmann::ordered_json> issueEnrollmentChallenge(const std::string& requestId,
                                                                  const std::string& requestDigest,
                                                                  const nlohmann::ordered_json* staged = nullptr);
  // Under mutex_: the data-access summary of the account's current staging, or null.
  std::optional<nlohmann::ordered_json> stagedSetupLocked() const;
  // Under mutex_: the current staging of `dekId` becomes the account's keys.
  void promoteStagedSetupLocked(const std::string& dekId);
  // Under mutex_: the key pair a set-up staging holds, or null.
  std::optional<nlohmann::ordered_json> stagedKeypairLocked(const std::string& setupRequestId) const;

  struct SourceAttestationStore;
  std::shared_ptr<SourceAttestationStore> source_attestation_;
  FakeHttpResponse answerSourceAttestationPrepare(const FakeHttpRequest& request);
  FakeHttpResponse answerSourceAttestationCommit(const FakeHttpRequest& request);
  FakeHttpResponse answerSourceAttestationReadback(const FakeHttpRequest& request);
  // Under mutex_: the binding receipt of an attestation, by binding id.
  std::optional<nlohmann::ordered_json> attestedSourceReceiptLocked(const std::string& bindingId) const;
  struct IdentityMutationStore;
  std::shared_ptr<IdentityMutationStore> identity_mutations_;
  FakeHttpResponse answerIdentityChallenge(const FakeHttpRequest& request);
  FakeHttpResponse answerIdentityProof(const FakeHttpRequest& request);
  FakeHttpResponse answerIdentityCommit(const FakeHttpRequest& request);
  FakeHttpResponse answerIdentityVerification(const FakeHttpRequest& request);

  std::shared_ptr<HistorySnapshotScript> history_snapshot_;
  FakeHttpResponse answerHistorySnapshot(const FakeHttpRequest& request);

  struct LineageStore;
  std::shared_ptr<LineageStore> lineage_;
  std::int64_t lineageNowMicros() const;
  FakeHttpResponse answerLineageStatus(const FakeHttpRequest& request);
  FakeHttpResponse answerLineagePrepare(const FakeHttpRequest& request);
  FakeHttpResponse answerLineageCommit(const FakeHttpRequest& request);
  // Under mutex_: a challenge for `requestId`, none without a key pair.
  std::optional<nlohmann::ordered_json> issueLineageChallenge(const std::string& requestId,
                                                               const std::string& requestDigest,
                                                               const nlohmann::ordered_json& enrolled);
  // Under mutex_: the enrolled status of a commit of that challenge.
  nlohmann::ordered_json commitLineageLocked(const nlohmann::ordered_json& challenge);

  struct IdentityPreflightStore;
  std::shared_ptr<IdentityPreflightStore> identity_preflight_;
  FakeHttpResponse answerIdentityPreflight(const FakeHttpRequest& request);
  // Under mutex_: the preflight's alias rows.
  std::map<std::string, IdentityAliasRow>& identityAliasRowsLocked();
  std::shared_ptr<RecoveryInspectionState> recovery_inspection_;
  FakeHttpResponse answerRecoveryInspection(const FakeHttpRequest& request);
  struct RecoveryOperationStore;
  std::shared_ptr<RecoveryOperationStore> recovery_operations_;
  FakeHttpResponse answerRecoveryOperationCreate(const FakeHttpRequest& request);
  FakeHttpResponse answerRecoveryOperationStage(const FakeHttpRequest& request);

  struct TicketStore;
  // Under mutex_: the ticket store, made on first use.
  std::shared_ptr<TicketStore> ticketStore();
  void addTicketRoutes(const std::string& id);
  FakeHttpResponse answerTicketCall(const FakeHttpRequest& request, const std::string& id, const std::string& action);

  std::string principal_;
  std::optional<std::int64_t> now_seconds_;
  std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<TicketStore> tickets_;
  std::atomic<bool> require_key_order_{false};
  std::atomic<RefreshAnswer> answer_{RefreshAnswer::rotate};

  mutable std::mutex mutex_;
  std::chrono::milliseconds refresh_delay_{0};
  std::chrono::seconds access_lifetime_{3600};
  nlohmann::json extra_claims_ = nlohmann::json::object();
  struct Account {
    std::string password;
    nlohmann::json user;
    std::string code;
  };
  int codes_ = 0;
  std::vector<std::string> resets_;
  std::map<std::string, Account> accounts_;
  int issued_ = 0;
  std::string last_access_;
  std::string last_refresh_;

  FakeHttpServer server_;
};

}  // namespace qv::test
