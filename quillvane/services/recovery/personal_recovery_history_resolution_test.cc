// The history resolution engine over small histories whose payloads are
// really sealed and opened: which modes a draft offers, how requests are
// refused, and what the resolved history holds.
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/async/run.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"

namespace qv::recovery {
namespace {

using Mode = PersonalRecoveryResolutionMode;
using Choice = PersonalRecoveryConflictChoice;

constexpr char kResolveOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr char kSourceDek[] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr char kCandidateDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char kUnknownDek[] = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
const crypto::SecretKey kSourceKey(crypto::Bytes(32, 0x11));
const crypto::SecretKey kCandidateKey(crypto::Bytes(32, 0x22));
const crypto::SecretKey kTargetKey(crypto::Bytes(32, 0x33));

// One copy of a record, sealed for real under `dekId`.
PersonalEncryptedHistoryRecord sealedCopy(const std::string& id, const std::string& title, const std::string& dekId,
                                          bool deleted = false) {
  const crypto::SecretKey& key = dekId == kCandidateDek ? kCandidateKey : kSourceKey;
  schema::EpochEntity plain;
  plain.id = id;
  plain.start = Instant::fromSeconds(1767225600);
  plain.end = Instant::fromSeconds(1767229200);
  plain.title = title;
  plain.body = "note of " + title;
  plain.category = "work";
  plain.projectKey = "PRJ";
  plain.projectKeyCanonical = "prj";
  plain.userId = "alias-1";
  plain.isBillable = true;
  const schema::EpochEntity sealed = epochs::EpochPayloadSealer().seal(dekId, plain, key, true);
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "alias-1";
  record.start = 1767225600;
  record.end = 1767229200;
  record.projectKey = "PRJ";
  record.projectKeyCanonical = "prj";
  record.isDeleted = deleted;
  record.hlc = "hlc-" + id + "-" + title;
  record.nodeId = "node-" + title;
  record.modified = "modified-" + title;
  record.encryptedPayload = *sealed.encryptedPayload;
  record.dekId = dekId;
  record.payloadId = *sealed.payloadHash;
  record.isBillable = true;
  return record;
}

// Three histories, inspected with the keys this device holds, compared.
struct Histories {
  std::vector<PersonalEncryptedHistoryRecord> source, local, server;

  PersonalRecoveryHistoryResolutionInput input() const {
    const std::map<std::string, crypto::SecretKey> keys = {{kSourceDek, kSourceKey}, {kCandidateDek, kCandidateKey}};
    PersonalRecoveryHistoryResolutionInput in;
    const std::pair<PersonalHistorySide, const std::vector<PersonalEncryptedHistoryRecord>*> sides[] = {
        {PersonalHistorySide::source, &source}, {PersonalHistorySide::local, &local},
        {PersonalHistorySide::server, &server}};
    for (const auto& [side, records] : sides) {
      for (const auto& record : *records) {
        in.inspections[side][record.recordId] =
            epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, keys);
      }
    }
    in.serverSnapshot.manifest.manifestId = std::string(64, 'a');
    in.serverSnapshot.manifest.operationId = kResolveOperation;
    in.serverSnapshot.manifest.canonicalPrincipalId = "principal-1";
    in.serverSnapshot.manifest.recognizedLocalOwnerAliases = {"alias-1"};
    in.serverSnapshot.manifest.digest = std::string(64, 'b');
    in.serverSnapshot.records = server;
    in.sourceRecords = source;
    in.localRecords = local;
    in.comparison = comparePersonalRecoveryHistories(in.inspections, local, kResolveOperation, in.serverSnapshot,
                                                     source);
    in.profileId = "profile-1";
    in.canonicalPrincipalId = "principal-1";
    in.recognizedLocalOwnerAliases = {"alias-1"};
    in.sourceBackupId = "backup-1";
    in.sourceArtifactSha256 = std::string(64, 'd');
    in.sourceHistoryCheckpoint = std::string(64, 'e');
    in.candidateHistoryCheckpoint = std::string(64, 'f');
    return in;
  }
};

const PersonalRecoveryHistoryResolutionEngine kEngine;

std::string resolutionCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const PersonalRecoveryResolutionException& error) {
    EXPECT_FALSE(error.returnToInspection());
    return error.code();
  }
  return "<none>";
}

PersonalRecoveryResolvedSelection resolveWith(const PersonalRecoveryResolutionDraft& draft,
                                              PersonalRecoveryResolutionRequest request,
                                              const crypto::SecretKey& key = kTargetKey,
                                              std::string dekId = "DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD") {
  return runTask(kEngine.resolve(key, std::move(dekId), draft, std::move(request)));
}

std::string titleOf(const PersonalEncryptedHistoryRecord& record) {
  const auto opened = epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(
      record, {{"dddddddd-dddd-4ddd-8ddd-dddddddddddd", kTargetKey}});
  return opened.value ? opened.value->title : "<sealed>";
}

std::vector<std::string> idsOf(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.recordId);
  return ids;
}

TEST(ResolutionEngine, AnEmptyHistoryOffersOnlyTheAutomaticModeAndResolvesToNothing) {
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(Histories{}.input());
  EXPECT_EQ(draft.availableModes(), std::vector<Mode>{Mode::automaticEqual});
  EXPECT_TRUE(draft.automatic());
  EXPECT_FALSE(draft.onlyAbortAvailable());
  EXPECT_TRUE(draft.conflicts().empty());
  EXPECT_TRUE(draft.binding().hasSameRecoveryInputs(Histories{}.input().binding()));
  const auto selection = resolveWith(draft, {Mode::automaticEqual, {}});
  EXPECT_TRUE(selection.records.empty());
  EXPECT_TRUE(selection.conflictChoices.empty());
}

TEST(ResolutionEngine, OneUndecryptableCopyLeavesOnlyAbort) {
  Histories h;
  h.source = {sealedCopy("r1", "one", kSourceDek)};
  h.local = {sealedCopy("r1", "one", kCandidateDek)};
  h.server = {sealedCopy("r1", "one", kSourceDek)};
  h.server[0].dekId = kUnknownDek;
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(h.input());
  EXPECT_TRUE(draft.onlyAbortAvailable());
  EXPECT_TRUE(draft.conflicts().empty());
  for (const Mode mode : {Mode::automaticEqual, Mode::merge, Mode::adoptServer, Mode::adoptLocal}) {
    EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {mode, {}}); }), "resolution_not_available");
    EXPECT_EQ(resolutionCodeOf([&] { resolveWith(draft, {mode, {}}); }), "resolution_not_available");
  }
}

TEST(ResolutionEngine, AServerOnlyChangeOffersMergeAndServerAdoption) {
  Histories h;
  h.source = {sealedCopy("r1", "one", kSourceDek), sealedCopy("r2", "two", kSourceDek)};
  h.local = {sealedCopy("r1", "one", kCandidateDek), sealedCopy("r2", "two", kCandidateDek)};
  h.server = {sealedCopy("r1", "one", kSourceDek), sealedCopy("r2", "two on server", kSourceDek),
              sealedCopy("r3", "new on server", kSourceDek)};
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(h.input());
  EXPECT_EQ(draft.availableModes(), (std::vector<Mode>{Mode::merge, Mode::adoptServer}));
  EXPECT_FALSE(draft.automatic());
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {Mode::adoptLocal, {}}); }),
            "resolution_not_available");
  const auto adopted = resolveWith(draft, {Mode::adoptServer, {}});
  EXPECT_EQ(idsOf(adopted.records), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(titleOf(adopted.records[1]), "two on server");
  const auto merged = resolveWith(draft, {Mode::merge, {}});
  EXPECT_EQ(titleOf(merged.records[1]), "two on server");
  EXPECT_EQ(titleOf(merged.records[2]), "new on server");
}

TEST(ResolutionEngine, AdoptingOneSideLeavesOutWhatOnlyTheOtherHolds) {
  Histories h;
  h.source = {sealedCopy("r1", "one", kSourceDek)};
  h.local = {sealedCopy("r1", "one", kCandidateDek), sealedCopy("r2", "local only", kCandidateDek)};
  h.server = {sealedCopy("r1", "one", kSourceDek)};
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(h.input());
  EXPECT_EQ(draft.availableModes(), (std::vector<Mode>{Mode::merge, Mode::adoptLocal}));
  // Server adoption would drop the local-only record, so it is not offered.
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {Mode::adoptServer, {}}); }),
            "resolution_not_available");
  const auto local = resolveWith(draft, {Mode::adoptLocal, {}});
  EXPECT_EQ(idsOf(local.records), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(local.conflictChoices.empty());

}

struct ConflictWorld {
  Histories histories;
  ConflictWorld() {
    histories.source = {sealedCopy("r1", "base", kSourceDek), sealedCopy("r2", "kept", kSourceDek)};
    histories.local = {sealedCopy("r1", "local edit", kCandidateDek), sealedCopy("r2", "kept", kCandidateDek, true)};
    histories.server = {sealedCopy("r1", "server edit", kSourceDek), sealedCopy("r2", "kept", kSourceDek)};
  }
};

TEST(ResolutionEngine, ConflictsAreShownAndMergeChoicesMustCoverThemExactly) {
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(ConflictWorld().histories.input());
  EXPECT_EQ(draft.availableModes(), std::vector<Mode>{Mode::merge});
  ASSERT_EQ(draft.conflicts().size(), 2u);
  EXPECT_EQ(draft.conflicts()[0].recordId, "r1");
  EXPECT_EQ(draft.conflicts()[0].classification, PersonalHistoryRecordClassification::changedOnBoth);
  EXPECT_EQ(draft.conflicts()[0].localValue.title, "local edit");
  EXPECT_EQ(draft.conflicts()[0].serverValue.title, "server edit");
  EXPECT_EQ(draft.conflicts()[1].classification, PersonalHistoryRecordClassification::tombstoneConflict);
  EXPECT_EQ(draft.conflicts()[1].localDeleted, true);
  EXPECT_EQ(draft.conflicts()[1].serverDeleted, false);

  const std::vector<std::pair<const char*, PersonalRecoveryConflictChoices>> wrong = {
      {"none", {}},
      {"one missing", {{"r1", Choice::local}}},
      {"one extra", {{"r1", Choice::local}, {"r2", Choice::server}, {"r9", Choice::local}}},
      {"one replaced", {{"r1", Choice::local}, {"r9", Choice::server}}},
  };
  for (const auto& [name, choices] : wrong) {
    EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {Mode::merge, choices}); }),
              "conflict_choice_required")
        << name;
  }
}

TEST(ResolutionEngine, ChoicesOutsideAMergeAreRefused) {
  Histories h;
  h.local = {sealedCopy("r1", "local only", kCandidateDek)};
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(h.input());
  ASSERT_TRUE(draft.offers(Mode::adoptLocal));
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {Mode::adoptLocal, {{"r1", Choice::local}}}); }),
            "unexpected_conflict_choice");
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(draft, {Mode::adoptLocal, {}}); }), "<none>");
}

TEST(ResolutionEngine, ATombstoneConflictResolvesToTheChosenSide) {
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(ConflictWorld().histories.input());
  const auto keepLocal = resolveWith(draft, {Mode::merge, {{"r1", Choice::local}, {"r2", Choice::local}}});
  ASSERT_EQ(keepLocal.records.size(), 2u);
  EXPECT_TRUE(keepLocal.records[1].isDeleted);
  EXPECT_EQ(titleOf(keepLocal.records[0]), "local edit");
  EXPECT_EQ(keepLocal.conflictChoices.at("r2"), Choice::local);

  const auto keepServer = resolveWith(draft, {Mode::merge, {{"r1", Choice::server}, {"r2", Choice::server}}});
  EXPECT_FALSE(keepServer.records[1].isDeleted);
  EXPECT_EQ(titleOf(keepServer.records[0]), "server edit");
  EXPECT_EQ(titleOf(keepServer.records[1]), "kept");
}

TEST(ResolutionEngine, AKeyThatIsNotThirtyTwoBytesFailsBeforeAnythingIsSealed) {
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(ConflictWorld().histories.input());
  const PersonalRecoveryResolutionRequest request{Mode::merge, {{"r1", Choice::local}, {"r2", Choice::server}}};
  for (const std::size_t length : {0u, 31u, 33u}) {
    EXPECT_EQ(resolutionCodeOf([&] { resolveWith(draft, request, crypto::SecretKey(crypto::Bytes(length, 1))); }),
              "resolution_not_available")
        << length;
  }
}

TEST(ResolutionEngine, EveryRecordIsSealedAfreshKeepingItsStampsAndComesOutSortedById) {
  Histories h;
  // Inputs in no particular order; "b" and "a" identical, "c" new on the
  // server.
  h.source = {sealedCopy("b", "bee", kSourceDek), sealedCopy("a", "ay", kSourceDek)};
  h.local = {sealedCopy("b", "bee", kCandidateDek), sealedCopy("a", "ay", kCandidateDek)};
  h.server = {sealedCopy("c", "sea", kSourceDek), sealedCopy("b", "bee", kSourceDek), sealedCopy("a", "ay", kSourceDek)};
  h.server[1].hlc = "server-hlc-b";
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(h.input());
  const auto selection = resolveWith(draft, {Mode::adoptServer, {}});
  EXPECT_EQ(idsOf(selection.records), (std::vector<std::string>{"a", "b", "c"}));

  std::set<std::string> inputPayloads;
  for (const auto* side : {&h.source, &h.local, &h.server}) {
    for (const auto& record : *side) inputPayloads.insert(record.encryptedPayload);
  }
  for (const auto& record : selection.records) {
    EXPECT_FALSE(inputPayloads.contains(record.encryptedPayload)) << record.recordId;
    EXPECT_EQ(record.dekId, "dddddddd-dddd-4ddd-8ddd-dddddddddddd");
    EXPECT_NE(titleOf(record), "<sealed>") << record.recordId;
  }
  // The identical record is the server's copy, its stamps unchanged.
  const PersonalEncryptedHistoryRecord& b = selection.records[1];
  EXPECT_EQ(b.hlc, "server-hlc-b");
  EXPECT_EQ(b.nodeId, h.server[1].nodeId);
  EXPECT_EQ(b.modified, h.server[1].modified);
  EXPECT_EQ(b.start, h.server[1].start);
  EXPECT_EQ(b.end, h.server[1].end);
  EXPECT_EQ(b.projectKey, "PRJ");
  EXPECT_EQ(b.isBillable, true);
  EXPECT_EQ(b.ownerAliasId, "alias-1");
}

TEST(ResolutionEngine, AResolvedSelectionLargerThanOneBatchKeepsEveryRecord) {
  Histories h;
  for (int i = 0; i < 600; ++i) {
    const std::string id = "r" + std::to_string(i);
    h.local.push_back(sealedCopy(id, "t" + std::to_string(i), kCandidateDek));
  }
  const auto selection = resolveWith(kEngine.createDraft(h.input()), {Mode::adoptLocal, {}});
  ASSERT_EQ(selection.records.size(), 600u);
  for (std::size_t i = 1; i < selection.records.size(); ++i) {
    EXPECT_LT(compareUtf16(selection.records[i - 1].recordId, selection.records[i].recordId), 0);
  }
}

TEST(ResolutionEngine, MissingInspectionsAreRefusedWithTheirCodes) {
  // A conflicting record whose local value is missing cannot be shown.
  PersonalRecoveryHistoryResolutionInput conflicting = ConflictWorld().histories.input();
  conflicting.inspections[PersonalHistorySide::local].erase("r1");
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.createDraft(conflicting); }), "conflict_display_unavailable");

  // A selected record whose inspection went missing is not resolved.
  Histories h;
  h.local = {sealedCopy("r1", "local only", kCandidateDek)};
  PersonalRecoveryHistoryResolutionInput input = h.input();
  const PersonalRecoveryResolutionDraft draft = kEngine.createDraft(input);
  input.inspections[PersonalHistorySide::local].clear();
  const PersonalRecoveryResolutionDraft stripped(input, draft.availableModes(), draft.conflicts());
  EXPECT_EQ(resolutionCodeOf([&] { kEngine.validateRequest(stripped, {Mode::adoptLocal, {}}); }),
            "retained_record_undecryptable");
}

}  // namespace
}  // namespace qv::recovery
