#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "quillvane/services/profile/testing/slow_read_secure_storage.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::recovery_hold {
namespace {

using Reason = LocalRecoveryBlockerReason;
using namespace recovery_hold::test;

constexpr char kProfile[] = "p_hold";
constexpr char kStateKey[] = "local_recovery_pending_state_v1";
constexpr char kBundleKey[] = "local_recovery_pending_key_bundle_v1";

template <class Error>
std::string errorOf(const std::function<void()>& act) {
  try {
    act();
  } catch (const Error& error) {
    if constexpr (std::is_same_v<Error, LocalRecoveryPendingException>) return error.message();
    return error.what();
  }
  return "<no such error>";
}

Json stateJson(const std::string& profile = kProfile) { return stagingState(profile).toJson(); }
Json bundleJson(const std::string& profile = kProfile) { return stagingBundle(profile).toJson(); }

// A version 2 state as older builds wrote it: a backup reference and a
// top-level checkpoint instead of the snapshot.
Json legacyStateJson() {
  LocalRecoveryPendingState state = stagingState(kProfile);
  state.sourcePreRekey.reset();
  state.sourcePersonalDekHeadId.reset();
  state.backupReference = "backup-2025-01";
  return state.toJson();
}

class RecoveryHoldStoreTest : public ::testing::Test {
 protected:
  void put(const char* key, const std::string& text) { runTask(storage_->write(key, text)); }
  void putPair(const Json& state, const Json& bundle) {
    put(kStateKey, state.dump());
    put(kBundleKey, bundle.dump());
  }
  std::optional<std::string> stored(const char* key) { return runTask(storage_->read(key)); }
  LocalRecoveryPendingInspection inspect() { return runTask(store_.inspect()); }
  void openPrepared() {
    runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
    runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), preparedState(kProfile)));
  }

  std::shared_ptr<qv::test::InMemorySecureStorage> storage_ = std::make_shared<qv::test::InMemorySecureStorage>();
  LocalRecoveryPendingStateStore store_{kProfile, storage_};
};

TEST_F(RecoveryHoldStoreTest, InspectJudgesThePairAsAWhole) {
  Json eighthMember = stateJson();
  eighthMember["source_pre_rekey"]["note"] = "extra";
  Json unverified = stateJson();
  unverified["source_pre_rekey"]["verified_readable"] = false;
  Json stateV5 = stateJson();
  stateV5["version"] = 5;
  Json bundleV4 = bundleJson();
  bundleV4["version"] = 4;
  Json otherRecordDeks = bundleJson();
  otherRecordDeks["source_record_deks"] = {{"dek-a", paddedBase64Url(keyOf(1).bytes())},
                                           {"dek-b", paddedBase64Url(keyOf(2).bytes())}};
  Json reorderedRecordDeks = bundleJson();
  reorderedRecordDeks["source_record_deks"] = {{"dek-c", paddedBase64Url(keyOf(1).bytes())},
                                               {"dek-a", paddedBase64Url(keyOf(2).bytes())}};
  Json bundleV1 = bundleJson();
  bundleV1["version"] = 1;
  const struct {
    const char* name;
    std::optional<std::string> state;
    std::optional<std::string> bundle;
    Reason reason;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, Reason::none},
      {"bundle only", std::nullopt, bundleJson().dump(), Reason::incomplete},
      {"state only", stateJson().dump(), std::nullopt, Reason::incomplete},
      {"state is a JSON array", "[1,2]", bundleJson().dump(), Reason::malformed},
      {"state is no JSON", "{oops", bundleJson().dump(), Reason::malformed},
      {"state version 5 beside a foreign bundle", stateV5.dump(), bundleJson("p_other").dump(),
       Reason::unsupportedVersion},
      {"bundle version 4", stateJson().dump(), bundleV4.dump(), Reason::unsupportedVersion},
      {"foreign pair", stateJson("p_other").dump(), bundleJson("p_other").dump(), Reason::foreignProfile},
      {"v2 state with v1 bundle", legacyStateJson().dump(), bundleV1.dump(), Reason::legacyCapabilityMissing},
      {"v3 state with v1 bundle", stateJson().dump(), bundleV1.dump(), Reason::legacyCapabilityMissing},
      {"snapshot with an eighth member", eighthMember.dump(), bundleJson().dump(), Reason::malformed},
      {"snapshot not verified readable", unverified.dump(), bundleJson().dump(), Reason::malformed},
      {"record DEK ids differ as a set", stateJson().dump(), otherRecordDeks.dump(), Reason::malformed},
      {"record DEK ids in another order", stateJson().dump(), reorderedRecordDeks.dump(), Reason::pending},
      {"a valid hold", stateJson().dump(), bundleJson().dump(), Reason::pending},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage_ = std::make_shared<qv::test::InMemorySecureStorage>();
    LocalRecoveryPendingStateStore store(kProfile, storage_);
    if (c.state) put(kStateKey, *c.state);
    if (c.bundle) put(kBundleKey, *c.bundle);
    const LocalRecoveryPendingInspection inspection = runTask(store.inspect());
    EXPECT_EQ(valueNameOf(inspection.reason), valueNameOf(c.reason));
    const bool withState = c.reason == Reason::pending || c.reason == Reason::legacyCapabilityMissing;
    EXPECT_EQ(inspection.state.has_value(), withState);
    EXPECT_EQ(inspection.isValidPending(), c.reason == Reason::pending);
    const std::string refusal = errorOf<LocalRecoveryPendingException>([&] { runTask(store.assertNoPendingRecovery()); });
    EXPECT_EQ(refusal, c.reason == Reason::none ? "<no such error>" : safeMessageOf(c.reason));
  }
}

TEST_F(RecoveryHoldStoreTest, ALegacyHoldStaysBlockedWithItsOwnMessage) {
  Json bundleV1 = bundleJson();
  bundleV1["version"] = 1;
  putPair(legacyStateJson(), bundleV1);
  const auto inspection = inspect();
  ASSERT_TRUE(inspection.state.has_value());
  EXPECT_EQ(inspection.state->backupReference, "backup-2025-01");
  EXPECT_EQ(inspection.state->sourceHistoryCheckpoint, kSourceCheckpoint);
  const std::string refusal = errorOf<LocalRecoveryPendingException>([&] { runTask(store_.assertNoPendingRecovery()); });
  EXPECT_EQ(refusal.rfind("Local recovery predates same-device backup reopening.", 0), 0u);
  EXPECT_EQ(errorOf<LocalRecoveryPendingException>([&] { runTask(store_.markLocalHistoryCommitted(kOperationId)); }),
            refusal);
  EXPECT_EQ(errorOf<LocalRecoveryPendingException>(
                [&] { runTask(store_.assertSourceUmkMutationAllowed(kOperationId, kSourceUmkKeyId)); }),
            refusal);
}

TEST_F(RecoveryHoldStoreTest, AForeignPairIsNeitherUsedNorCleared) {
  putPair(stateJson("p_other"), bundleJson("p_other"));
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(store_.clearAfterCompletion(kOperationId)); }),
            "Recovery completion binding mismatch.");
  EXPECT_TRUE(stored(kStateKey).has_value());
  EXPECT_TRUE(stored(kBundleKey).has_value());
  EXPECT_EQ(inspect().reason, Reason::foreignProfile);
}

TEST_F(RecoveryHoldStoreTest, EachStateReaderRuleHasItsMessage) {
  const auto with = [](const char* member, Json value) {
    Json document = stateJson();
    document[member] = std::move(value);
    return document;
  };
  const auto without = [](const char* member) {
    Json document = stateJson();
    document.erase(member);
    return document;
  };
  Json snapshotNotObject = with("source_pre_rekey", "backup");
  Json snapshotWrongContract = stateJson();
  snapshotWrongContract["source_pre_rekey"]["contract"] = "source_pre_rekey.v2";
  Json snapshotShortDigest = stateJson();
  snapshotShortDigest["source_pre_rekey"]["artifact_sha256"] = std::string(63, 'b');
  Json snapshotNoReplicas = stateJson();
  snapshotNoReplicas["source_pre_rekey"]["replica_locations"] = Json::array();
  Json snapshotFormat = stateJson();
  snapshotFormat["source_pre_rekey"]["format"] = "quillvane-desktop-state-backup.v1";
  Json stagingWithDek = with("candidate_personal_dek_id", "dek-new");
  Json preparedWithoutDek = with("state", "candidate_prepared");
  Json committedWithoutCheckpoint = preparedState(kProfile).toJson();
  committedWithoutCheckpoint["state"] = "local_history_committed";
  Json reusesSource = preparedState(kProfile).toJson();
  reusesSource["candidate_personal_dek_id"] = "dek-b";
  Json rootMissing = stateJson();
  rootMissing["prior_sync_configuration"]["filesystem_root"] = "  ";
  Json httpAsText = stateJson();
  httpAsText["prior_sync_configuration"]["http_enabled"] = "true";
  Json legacyWithoutReference = legacyStateJson();
  legacyWithoutReference.erase("backup_reference");
  const struct {
    const char* name;
    Json document;
    const char* message;
  } cases[] = {
      {"version 0", with("version", 0), "Unsupported recovery-pending version."},
      {"version as text", with("version", "4"), "Unsupported recovery-pending version."},
      {"phase in camel case", with("state", "stagingCandidate"), "Unsupported recovery-pending state."},
      {"blank profile", with("profile_id", "  "), "Required recovery state field is missing."},
      {"no operation id", without("operation_id"), "Required recovery state field is missing."},
      {"DEK ids not an array", with("source_personal_dek_ids", "dek-a"), "Invalid recovery state identifier list."},
      {"blank DEK id", with("source_personal_dek_ids", {"dek-a", " "}), "Invalid recovery state identifier list."},
      {"repeated DEK id", with("source_personal_dek_ids", {"dek-a", "dek-a"}), "Duplicate recovery state identifier."},
      {"version 4 without head", without("source_personal_dek_head_id"), "Required recovery state field is missing."},
      {"record id repeated", with("source_record_dek_ids", {"dek-a", "dek-a"}), "Duplicate recovery state identifier."},
      {"candidate DEK id blank", with("candidate_personal_dek_id", ""), "Invalid recovery state field."},
      {"candidate checkpoint a number", with("candidate_history_checkpoint", 5), "Invalid recovery state field."},
      {"no checkpoint contract", without("history_checkpoint_contract"), "Required recovery state field is missing."},
      {"snapshot not an object", snapshotNotObject, "Unsupported source snapshot contract."},
      {"snapshot of another contract", snapshotWrongContract, "Unsupported source snapshot contract."},
      {"snapshot digest of 63", snapshotShortDigest, "Invalid source pre-rekey snapshot."},
      {"snapshot without replicas", snapshotNoReplicas, "Invalid source pre-rekey snapshot."},
      {"snapshot of another format", snapshotFormat, "Invalid source pre-rekey snapshot."},
      {"head outside the source ids", with("source_personal_dek_head_id", "dek-z"),
       "Invalid recovery authority identifiers."},
      {"record id outside the source ids", with("source_record_dek_ids", {"dek-z"}),
       "Invalid recovery authority identifiers."},
      {"no source DEKs", with("source_personal_dek_ids", Json::array()), "Invalid recovery authority identifiers."},
      {"candidate UMK equals source", with("candidate_umk_key_id", kSourceUmkKeyId),
       "Invalid recovery authority identifiers."},
      {"prepared without candidate DEK", preparedWithoutDek, "Incomplete recovery candidate state."},
      {"committed without checkpoint", committedWithoutCheckpoint, "Incomplete recovery candidate state."},
      {"staging with candidate DEK", stagingWithDek, "Invalid recovery staging state."},
      {"candidate reuses a source DEK", reusesSource, "Recovery candidate reuses source authority."},
      {"creation time unparsable", with("created_at_utc", "yesterday"), "Invalid recovery creation timestamp."},
      {"v2 without backup reference", legacyWithoutReference, "Required recovery state field is missing."},
      {"prior sync missing", without("prior_sync_configuration"), "Invalid prior sync configuration."},
      {"folder enabled without root", rootMissing, "Invalid prior sync configuration."},
      {"http flag as text", httpAsText, "Invalid prior sync configuration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf<crypto::FormatError>([&] { LocalRecoveryPendingState::fromJson(c.document); }), c.message);
  }
}

TEST_F(RecoveryHoldStoreTest, StateDocumentsKeepTheirVersionAndWriteInstantsWithThreeOrSixDigits) {
  LocalRecoveryPendingState state = stagingState(kProfile);
  EXPECT_EQ(state.toJson()["version"], 4);
  EXPECT_EQ(state.toJson()["created_at_utc"], "2025-12-28T05:33:20.123456Z");
  state.sourcePersonalDekHeadId.reset();
  EXPECT_EQ(state.toJson()["version"], 3);
  EXPECT_FALSE(state.toJson().contains("source_personal_dek_head_id"));
  EXPECT_EQ(Json::parse(legacyStateJson().dump())["version"], 2);
  // Unknown members are ignored; a creation time without fraction is read
  // and written back with three digits.
  Json document = stateJson();
  document["note"] = "left by a newer build";
  document["created_at_utc"] = "2025-12-28T05:33:20Z";
  const Json rewritten = LocalRecoveryPendingState::fromJson(document).toJson();
  EXPECT_FALSE(rewritten.contains("note"));
  EXPECT_EQ(rewritten["created_at_utc"], "2025-12-28T05:33:20.000Z");
  EXPECT_EQ(rewritten.begin().key(), "version");
}

TEST_F(RecoveryHoldStoreTest, EachBundleReaderRuleHasItsMessage) {
  const auto with = [](const char* member, Json value) {
    Json document = bundleJson();
    document[member] = std::move(value);
    return document;
  };
  const auto without = [](const char* member) {
    Json document = bundleJson();
    document.erase(member);
    return document;
  };
  const std::string key31 = paddedBase64Url(crypto::Bytes(31, 7));
  const std::string key33 = paddedBase64Url(crypto::Bytes(33, 7));
  const std::string derived = personalDekActivationRequestIdFor(kOperationId);
  Json legacyTwo = with("recovery_capability", "legacy");
  legacyTwo["cutover_generation"] = 2;
  legacyTwo["dek_activation_request_id"] = derived;
  Json notDerived = with("recovery_capability", "personal_dek_activation_lineage.v1");
  notDerived["cutover_generation"] = 2;
  notDerived["dek_activation_request_id"] = "2a4c6e8f-0b1d-4f3a-9c5e-7a9b1c3d5e7f";
  Json responseWithoutHold = with("dek_activation_response", Json::object());
  Json holdWithoutBinding = with("recovery_hold_generation", "2a4c6e8f-0b1d-4f3a-9c5e-7a9b1c3d5e7f");
  const struct {
    const char* name;
    Json document;
    const char* message;
  } cases[] = {
      {"version 4", with("version", 4), "Unsupported pending key bundle version."},
      {"source DEKs not an object", with("source_record_deks", Json::array()), "Invalid pending source DEK bundle."},
      {"source DEK blank name", with("source_record_deks", {{" ", paddedBase64Url(keyOf(1).bytes())}}),
       "Invalid pending source DEK bundle."},
      {"source DEK not a string", with("source_record_deks", {{"dek-a", 5}}), "Invalid pending source DEK bundle."},
      {"source DEK of 31 bytes", with("source_record_deks", {{"dek-a", key31}}), "Invalid pending key material."},
      {"candidate DEK without id", with("candidate_personal_dek", paddedBase64Url(keyOf(1).bytes())),
       "Invalid pending candidate DEK bundle."},
      {"candidate id without DEK", with("candidate_personal_dek_id", "dek-new"),
       "Invalid pending candidate DEK bundle."},
      {"key pair not an object", with("candidate_umk_keypair", "pair"), "Invalid pending candidate UMK keypair."},
      {"wraps not an object", with("candidate_personal_dek_wraps", Json::array()),
       "Invalid pending candidate DEK wraps."},
      {"a wrap not an object", with("candidate_personal_dek_wraps", {{"dek-new", "wrap"}}),
       "Invalid pending candidate DEK wraps."},
      {"cutover 2 with legacy", legacyTwo, "Invalid recovery protocol binding."},
      {"only a cutover generation", with("cutover_generation", 0), "Invalid recovery protocol binding."},
      {"a capability of null", with("recovery_capability", nullptr), "Invalid recovery protocol binding."},
      {"a request id that is not derived", notDerived, "Invalid recovery protocol binding."},
      {"a hold generation without binding", holdWithoutBinding, "Invalid recovery protocol binding."},
      {"a response without hold generation", responseWithoutHold, "Invalid recovery protocol binding."},
      {"no profile", without("profile_id"), "Required recovery state field is missing."},
      {"source UMK of 33 bytes", with("source_umk", key33), "Invalid pending key material."},
      {"source UMK not base64", with("source_umk", "not*base64"), "Invalid pending key material."},
      {"candidate UMK missing", without("candidate_umk"), "Invalid pending key material."},
      {"version 3 without unlock secret", without("backup_unlock_secret"), "Required recovery state field is missing."},
      {"unlock secret of 31 bytes", with("backup_unlock_secret", key31), "Invalid pending key material."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf<crypto::FormatError>([&] { LocalRecoveryPendingKeyBundle::fromJson(c.document); }), c.message);
  }
}

TEST_F(RecoveryHoldStoreTest, KeysReadInEitherAlphabetWithOrWithoutPaddingAndAreWrittenPadded) {
  Json document = bundleJson();
  const crypto::Bytes raw{0xfb, 0xff, 0xbf, 0xfe, 0xfa, 0xfb, 0xff, 0xbf, 0xfe, 0xfa, 0xfb, 0xff, 0xbf, 0xfe, 0xfa, 0xfb,
                          0xff, 0xbf, 0xfe, 0xfa, 0xfb, 0xff, 0xbf, 0xfe, 0xfa, 0xfb, 0xff, 0xbf, 0xfe, 0xfa, 0xfb, 0xff};
  const std::string padded = paddedBase64Url(raw);
  ASSERT_EQ(padded.size(), 44u);
  ASSERT_EQ(padded.back(), '=');
  std::string standard = padded;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard, padded);
  document["source_umk"] = padded.substr(0, 43);  // unpadded
  document["candidate_umk"] = standard;            // "+" and "/"
  const LocalRecoveryPendingKeyBundle bundle = LocalRecoveryPendingKeyBundle::fromJson(document);
  EXPECT_EQ(bundle.sourceUmk, crypto::SecretKey(raw));
  EXPECT_EQ(bundle.candidateUmk, crypto::SecretKey(raw));
  const Json written = bundle.toJson();
  EXPECT_EQ(written["source_umk"], padded);
  EXPECT_EQ(written["candidate_umk"], padded);
}

TEST_F(RecoveryHoldStoreTest, BundleVersionsAndOptionalMembersRoundTrip) {
  Json v2 = bundleJson();
  v2["version"] = 2;
  EXPECT_EQ(LocalRecoveryPendingKeyBundle::fromJson(v2).toJson()["version"], 3);
  Json v1 = bundleJson();
  v1["version"] = 1;
  const Json v1Written = LocalRecoveryPendingKeyBundle::fromJson(v1).toJson();
  EXPECT_EQ(v1Written["version"], 1);
  EXPECT_FALSE(v1Written.contains("backup_unlock_secret"));
  EXPECT_EQ(bundleJson()["candidate_personal_dek_wraps"], Json::object());
  Json noWraps = bundleJson();
  noWraps.erase("candidate_personal_dek_wraps");
  EXPECT_EQ(LocalRecoveryPendingKeyBundle::fromJson(noWraps).candidatePersonalDekWraps, Json::object());
  EXPECT_FALSE(bundleJson().contains("recovery_capability"));
  EXPECT_EQ(bundleJson()["candidate_personal_dek"], nullptr);
}

TEST_F(RecoveryHoldStoreTest, TheRecoveryGenerationNamesReasonOperationAndPhase) {
  EXPECT_EQ(recoveryGenerationText(inspect()), "none::");
  openPrepared();
  EXPECT_EQ(recoveryGenerationText(inspect()), std::string("pending:") + kOperationId + ":candidatePrepared");
  put(kBundleKey, "[]");
  EXPECT_EQ(recoveryGenerationText(inspect()), "malformed::");
}

TEST_F(RecoveryHoldStoreTest, TheHoldMovesThroughItsPhasesAndEndsCleared) {
  runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
  EXPECT_EQ(inspect().state->phase, LocalRecoveryPendingPhase::stagingCandidate);
  runTask(store_.assertCandidateUmkMutationAllowed(kOperationId, kCandidateUmkKeyId));
  runTask(store_.assertCandidateDekMutationAllowed(kOperationId, kCandidateUmkKeyId));
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(store_.markLocalHistoryCommitted(kOperationId)); }),
            "Recovery candidate is not ready for local commit.");
  runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), preparedState(kProfile)));
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(store_.markLocalHistoryCommitted(kOperationId)); }),
            "Candidate preparation is incomplete.");
  runTask(store_.writeCandidateHistoryCheckpoint(kCandidateCheckpoint, kOperationId));
  EXPECT_EQ(runTask(store_.reconstructHistory(kCandidateCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::candidateCommitInterrupted);
  EXPECT_EQ(runTask(store_.reconstructHistory(kSourceCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::candidatePreparedSourceHistory);
  runTask(store_.markLocalHistoryCommitted(kOperationId));
  EXPECT_EQ(runTask(store_.reconstructHistory(kCandidateCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::candidateHistoryCommitted);
  EXPECT_EQ(runTask(store_.reconstructHistory(kSourceCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::blockedUnexpectedHistory);
  EXPECT_EQ(inspect().state->phase, LocalRecoveryPendingPhase::localHistoryCommitted);
  EXPECT_EQ(runTask(store_.readPendingBundleForRecovery(kOperationId)).candidatePersonalDekId, kCandidateDekId);
  runTask(store_.clearAfterCompletion(kOperationId));
  EXPECT_EQ(inspect().reason, Reason::none);
  EXPECT_TRUE(storage_->entries().empty());
  runTask(store_.clearAfterCompletion(kOperationId));  // nothing stored
}

TEST_F(RecoveryHoldStoreTest, RefusedWritesLeaveBothDocumentsAsTheyWere) {
  put(kBundleKey, bundleJson().dump());  // an incomplete hold
  EXPECT_EQ(errorOf<LocalRecoveryPendingException>(
                [&] { runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile))); }),
            safeMessageOf(Reason::incomplete));
  EXPECT_FALSE(stored(kStateKey).has_value());
  runTask(store_.clearAfterCompletion(kOperationId));

  runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
  const auto before = storage_->entries();
  LocalRecoveryPendingState laterCreated = preparedState(kProfile);
  laterCreated.createdAtUtc = laterCreated.createdAtUtc + std::chrono::microseconds(1);
  LocalRecoveryPendingState reordered = preparedState(kProfile);
  reordered.sourceRecordDekIds = {"dek-c", "dek-a"};
  for (const auto& state : {laterCreated, reordered}) {
    EXPECT_EQ(errorOf<crypto::FormatError>(
                  [&] { runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), state)); }),
              "Recovery candidate changed immutable staging state.");
  }
  LocalRecoveryPendingKeyBundle otherUmk = preparedBundle(kProfile);
  otherUmk.candidateUmk = keyOf(0x99);
  EXPECT_EQ(errorOf<crypto::FormatError>(
                [&] { runTask(store_.writeCandidatePrepared(otherUmk, preparedState(kProfile))); }),
            "Recovery candidate changed immutable staged key material.");
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), stagingState(kProfile))); }),
            "Candidate recovery state is not prepared.");
  EXPECT_EQ(errorOf<crypto::StateError>([&] {
              runTask(store_.writeStagingArtifacts(kOperationId, {std::nullopt, "dek-a", Json::object()}));
            }),
            "Exactly one recovery staging artifact is required.");
  LocalRecoveryPendingState unverified = stagingState(kProfile);
  unverified.sourcePreRekey->verifiedReadable = false;
  EXPECT_EQ(errorOf<crypto::StateError>([&] { runTask(store_.writeStaging(stagingBundle(kProfile), unverified)); }),
            "Invalid recovery staging state.");
  EXPECT_EQ(storage_->entries(), before);
}

TEST_F(RecoveryHoldStoreTest, GuardsAllowOnlyTheBoundOperationAndKeys) {
  const std::string pending = safeMessageOf(Reason::pending);
  EXPECT_EQ(errorOf<LocalRecoveryPendingException>(
                [&] { runTask(store_.assertSourceDekMutationAllowed(kOperationId, "dek-a")); }),
            safeMessageOf(Reason::none));
  runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
  const auto guards = LocalRecoveryPendingMutationGuards::boundTo(
      std::make_shared<LocalRecoveryPendingStateStore>(kProfile, storage_));
  runTask(guards.assertSourceDekMutationAllowed(kOperationId, "dek-b"));
  runTask(guards.assertSourceUmkMutationAllowed(kOperationId, kSourceUmkKeyId));
  const std::string otherOperation = "11111111-2222-4333-8444-555555555555";
  const struct {
    const char* name;
    std::function<Task<void>()> call;
    std::string message;
  } refusals[] = {
      {"another operation", [&] { return guards.assertSourceDekMutationAllowed(otherOperation, "dek-a"); }, pending},
      {"a DEK outside the source",
       [&] { return guards.assertSourceDekMutationAllowed(kOperationId, "dek-z"); },
       "Recovery source DEK mutation is not bound to this operation."},
      {"another source UMK", [&] { return guards.assertSourceUmkMutationAllowed(kOperationId, "umk-other"); },
       "Recovery source UMK mutation is not bound to this operation."},
      {"another candidate UMK", [&] { return guards.assertCandidateUmkMutationAllowed(kOperationId, "umk-other"); },
       "Recovery candidate UMK mutation is not bound to this operation."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::string message;
    try {
      runTask(r.call());
    } catch (const LocalRecoveryPendingException& error) {
      message = error.message();
    } catch (const crypto::StateError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, r.message);
  }
  runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), preparedState(kProfile)));
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(guards.assertCandidateDekMutationAllowed(kOperationId, kCandidateUmkKeyId)); }),
            "Recovery candidate DEK mutation is not active for this operation.");
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(guards.assertCandidateUmkMutationAllowed(kOperationId, kCandidateUmkKeyId)); }),
            "Recovery candidate UMK mutation is not bound to this operation.");
}

TEST_F(RecoveryHoldStoreTest, StagedArtifactsAreFixedOnceStaged) {
  runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
  const Json wrap = Json::parse(R"({"wrap_id":"w1","dek_id":"dek-a","metadata":{"wrap_id":"w1"}})");
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(store_.writeStagingArtifacts(kOperationId, {std::nullopt, "dek-a", wrap})); }),
            "Exactly one recovery staging artifact is required.");
  runTask(store_.writeCandidatePrepared(preparedBundle(kProfile), preparedState(kProfile)));
  runTask(store_.writeStagingArtifacts(kOperationId, {std::nullopt, "dek-a", wrap}));
  runTask(store_.writeStagingArtifacts(kOperationId, {std::nullopt, "dek-a", wrap}));
  Json changed = wrap;
  changed["wrap_id"] = "w2";
  EXPECT_EQ(errorOf<crypto::StateError>(
                [&] { runTask(store_.writeStagingArtifacts(kOperationId, {std::nullopt, "dek-a", changed})); }),
            "Candidate DEK wrap material changed.");
  const Json pair = Json::parse(R"({"umk_key_id":"0b8e4a2c-1d3f-4e5a-8b6c-7d9e0f1a2b3c","public_key":"pk"})");
  const auto staged = runTask(store_.writeStagingArtifacts(kOperationId, {pair, std::nullopt, std::nullopt}));
  EXPECT_EQ(staged.candidatePersonalDekWraps["dek-a"], wrap);
  EXPECT_EQ(errorOf<crypto::StateError>([&] {
              runTask(store_.writeStagingArtifacts(kOperationId, {Json::object(), std::nullopt, std::nullopt}));
            }),
            "Candidate UMK keypair material changed.");
  EXPECT_EQ(errorOf<crypto::StateError>([&] {
              runTask(store_.writeStagingArtifacts(kOperationId, {pair, "dek-c", wrap}));
            }),
            "Exactly one recovery staging artifact is required.");
  EXPECT_EQ(runTask(store_.readPendingBundleForRecovery(kOperationId)).candidateUmkKeypair, pair);
}

TEST_F(RecoveryHoldStoreTest, TheProtocolBindingIsWrittenOnceAndOnlyWithTheDerivedRequestId) {
  openPrepared();
  const std::string requestId = personalDekActivationRequestIdFor(kOperationId);
  EXPECT_EQ(requestId.size(), 36u);
  EXPECT_EQ(requestId[14], '5');
  auto bind = [&](std::string id, std::int64_t generation, std::optional<std::string> hold = std::nullopt,
                  std::optional<Json> response = std::nullopt) {
    return runTask(store_.writeRecoveryProtocolBinding(std::move(id), generation, kOperationId,
                                                       kLineageRecoveryCapability, hold, response));
  };
  const auto first = bind(requestId, 2);
  EXPECT_EQ(first.cutoverGeneration, 2);
  bind(requestId, 2);
  EXPECT_EQ(errorOf<crypto::StateError>([&] { bind(requestId, 0); }), "Recovery protocol binding changed.");
  EXPECT_EQ(errorOf<crypto::StateError>([&] { bind("2a4c6e8f-0b1d-4f3a-9c5e-7a9b1c3d5e7f", 2); }),
            "Recovery protocol binding changed.");
  const std::string hold = "7e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b";
  const Json receipt = Json::parse(R"({"contract":"receipt.v1","b":[1,{"y":2,"x":1}]})");
  bind(requestId, 2, hold);
  const auto withReceipt = bind(requestId, 2, hold, receipt);
  EXPECT_EQ(withReceipt.dekActivationResponse, receipt);
  // The same receipt with its members in another order is the same receipt.
  bind(requestId, 2, hold, Json::parse(R"({"b":[1,{"x":1,"y":2}],"contract":"receipt.v1"})"));
  EXPECT_EQ(errorOf<crypto::StateError>([&] { bind(requestId, 2, "8e1d2c3b-4a59-4687-9a0b-1c2d3e4f5a6b"); }),
            "Recovery protocol binding changed.");
}

TEST_F(RecoveryHoldStoreTest, AFreshBindingWithAnUnrelatedUuidIsRefused) {
  openPrepared();
  const auto before = storage_->entries();
  EXPECT_EQ(errorOf<crypto::FormatError>([&] {
              runTask(store_.writeRecoveryProtocolBinding("2a4c6e8f-0b1d-4f3a-9c5e-7a9b1c3d5e7f", 2, kOperationId,
                                                          kLineageRecoveryCapability));
            }),
            "Invalid recovery protocol binding.");
  EXPECT_EQ(storage_->entries(), before);
}

TEST_F(RecoveryHoldStoreTest, HistoryAndArgumentsAreChecked) {
  EXPECT_EQ(errorOf<crypto::ArgumentError>([&] { runTask(store_.reconstructHistory(" ")); }),
            "Invalid argument (currentCheckpoint): must not be empty:  ");
  EXPECT_EQ(errorOf<LocalRecoveryPendingException>([&] { runTask(store_.reconstructHistory(kSourceCheckpoint)); }),
            safeMessageOf(Reason::none));
  runTask(store_.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
  EXPECT_EQ(runTask(store_.reconstructHistory(kSourceCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::sourceHistory);
  EXPECT_EQ(runTask(store_.reconstructHistory(kCandidateCheckpoint)).status,
            LocalRecoveryHistoryReconstructionStatus::blockedUnexpectedHistory);
  EXPECT_EQ(errorOf<crypto::ArgumentError>([&] { LocalRecoveryPendingStateStore(" ", storage_); }),
            "Invalid argument (profileId): must not be empty:  ");
  const LocalRecoveryPendingException hold("Local recovery is pending.");
  EXPECT_STREQ(hold.what(), "LocalRecoveryPendingException(Local recovery is pending.)");
}

// Fails its N-th mutation (write or delete), as a keyring that goes away
// between the two entries of one operation.
class FailingNthMutationStorage final : public qv::test::ForwardingSecureStorage {
 public:
  FailingNthMutationStorage(std::shared_ptr<SecureStorage> inner, int failing)
      : ForwardingSecureStorage(std::move(inner)), failing_(failing) {}
  Task<void> write(std::string key, std::string value) override {
    failIfDue();
    return inner().write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    failIfDue();
    return inner().remove(std::move(key));
  }

 private:
  void failIfDue() {
    if (++count_ == failing_) throw std::runtime_error("The keyring went away.");
  }
  int failing_;
  int count_ = 0;
};

TEST(RecoveryHoldInterruption, EveryInterruptedWriteLeavesAStateThatClearingRemoves) {
  // writeStaging: bundle, state; writeCandidatePrepared: bundle, state;
  // clearAfterCompletion: bundle, state.
  const Reason expected[] = {Reason::none,    Reason::incomplete, Reason::pending,
                             Reason::malformed, Reason::pending,  Reason::incomplete};
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE("failing mutation " + std::to_string(n));
    auto memory = std::make_shared<qv::test::InMemorySecureStorage>();
    LocalRecoveryPendingStateStore store(kProfile, std::make_shared<FailingNthMutationStorage>(memory, n));
    EXPECT_THROW(
        {
          runTask(store.writeStaging(stagingBundle(kProfile), stagingState(kProfile)));
          runTask(store.writeCandidatePrepared(preparedBundle(kProfile), preparedState(kProfile)));
          runTask(store.clearAfterCompletion(kOperationId));
        },
        std::runtime_error);
    EXPECT_EQ(valueNameOf(runTask(store.inspect()).reason), valueNameOf(expected[n - 1]));
    runTask(store.clearAfterCompletion(kOperationId));
    EXPECT_EQ(runTask(store.inspect()).reason, Reason::none);
    EXPECT_TRUE(memory->entries().empty());
  }
}

TEST_F(RecoveryHoldStoreTest, OverlappingStagingOfOneWrapKeepsTheFirstAndRefusesTheOther) {
  openPrepared();
  LocalRecoveryPendingStateStore slow(kProfile, std::make_shared<qv::test::SlowReadSecureStorage>(storage_));
  std::vector<std::string> outcomes(2);
  auto stage = [&](std::string wrapId, std::size_t slot) -> Task<void> {
    Json wrap = Json::object();
    wrap["wrap_id"] = wrapId;
    LocalRecoveryStagingArtifact artifact{std::nullopt, "dek-a", wrap};
    try {
      co_await slow.writeStagingArtifacts(kOperationId, std::move(artifact));
      outcomes[slot] = "staged";
    } catch (const crypto::StateError& error) {
      outcomes[slot] = error.what();
    }
  };
  std::vector<Task<void>> both;
  both.push_back(stage("w1", 0));
  both.push_back(stage("w2", 1));
  runTask(whenAll(std::move(both)));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"staged", "Candidate DEK wrap material changed."}));
  EXPECT_EQ(runTask(store_.readPendingBundleForRecovery(kOperationId)).candidatePersonalDekWraps["dek-a"]["wrap_id"],
            "w1");
}

}  // namespace
}  // namespace qv::recovery_hold
