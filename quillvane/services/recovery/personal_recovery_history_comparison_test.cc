// The pure comparison of the source, local and server histories: the
// classification rules, the output order, the ownership and completeness
// refusals, and the artifact form of the resolution binding.
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using epochs::PersonalHistoryRecordInspection;
using C = PersonalHistoryRecordClassification;
constexpr char kOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

PersonalEncryptedHistoryRecord record(const std::string& id, const std::string& payload = "p") {
  PersonalEncryptedHistoryRecord r;
  r.recordId = id;
  r.canonicalPrincipalId = "principal-1";
  r.ownerAliasId = "u1";
  r.start = 1704067200;
  r.hlc = "h";
  r.nodeId = "n";
  r.modified = "m";
  r.encryptedPayload = payload;
  r.dekId = "3b241101-e2bb-4255-8caf-4136c566a962";
  r.payloadId = "hash-" + payload;
  return r;
}

PersonalRecoveryHistorySnapshot snapshotOf(std::vector<PersonalEncryptedHistoryRecord> records,
                                           std::string operation = kOperation) {
  PersonalRecoveryHistorySnapshot snapshot;
  snapshot.manifest.manifestId = std::string(64, 'a');
  snapshot.manifest.operationId = std::move(operation);
  snapshot.manifest.canonicalPrincipalId = "principal-1";
  snapshot.manifest.recognizedLocalOwnerAliases = {"u1"};
  snapshot.manifest.digest = std::string(64, 'b');
  snapshot.records = std::move(records);
  return snapshot;
}

// A copy on one side: absent, or a record with its payload and deletion,
// opened to `meaning` when that is not empty.
struct Side {
  bool present = false;
  std::string payload;
  bool deleted = false;
  std::string meaning;
};
Side none() { return {}; }
Side copy(std::string payload, std::string meaning = "", bool deleted = false) {
  return {true, std::move(payload), deleted, std::move(meaning)};
}

C classifyOne(const Side& s, const Side& l, const Side& v) {
  std::vector<PersonalEncryptedHistoryRecord> source, local, server;
  PersonalHistoryInspections inspections;
  const std::pair<const Side*, std::pair<PersonalHistorySide, std::vector<PersonalEncryptedHistoryRecord>*>> sides[] = {
      {&s, {PersonalHistorySide::source, &source}},
      {&l, {PersonalHistorySide::local, &local}},
      {&v, {PersonalHistorySide::server, &server}}};
  for (const auto& [side, where] : sides) {
    if (!side->present) continue;
    PersonalEncryptedHistoryRecord r = record("e1", side->payload);
    r.isDeleted = side->deleted;
    where.second->push_back(r);
    if (!side->meaning.empty()) {
      inspections[where.first]["e1"] = PersonalHistoryRecordInspection{true, side->meaning, std::nullopt};
    }
  }
  return comparePersonalRecoveryHistories(inspections, local, kOperation, snapshotOf(server), source)
      .evidence.at(0)
      .classification;
}

TEST(HistoryComparison, EachRecordIsClassifiedByTheFirstRuleThatApplies) {
  const struct {
    const char* name;
    Side source, local, server;
    C expected;
  } cases[] = {
      {"same bytes", copy("a"), copy("a"), copy("a"), C::identical},
      {"re-encrypted, same meaning", copy("a", "m"), copy("b", "m"), copy("c", "m"), C::identical},
      {"re-encrypted, one side unreadable", none(), copy("b", "m"), copy("c"), C::changedOnBoth},
      {"tombstone against live, whatever the source", copy("a"), copy("a", "", true), copy("a"), C::tombstoneConflict},
      {"two tombstones, same meaning", none(), copy("a", "m", true), copy("b", "m", true), C::identical},
      {"server only", none(), none(), copy("a"), C::serverOnly},
      {"local only", none(), copy("a"), none(), C::localOnly},
      {"server changed", copy("a"), copy("a"), copy("b"), C::serverChanged},
      {"local changed", copy("a"), copy("b"), copy("a"), C::localChanged},
      {"changed on both", copy("a"), copy("b"), copy("c"), C::changedOnBoth},
      {"no source, both differ", none(), copy("b"), copy("c"), C::changedOnBoth},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueNameOf(classifyOne(c.source, c.local, c.server)), valueNameOf(c.expected)) << c.name;
  }
}

TEST(HistoryComparison, EvidenceComesOutInAscendingIdOrderWithItsFlags) {
  std::vector<PersonalEncryptedHistoryRecord> local = {record("z"), record("b"), record("é")};
  local[1].isDeleted = true;
  const std::vector<PersonalEncryptedHistoryRecord> server = {record("a"), record("b")};
  PersonalHistoryInspections inspections;
  inspections[PersonalHistorySide::local]["z"] = PersonalHistoryRecordInspection{true, "m", std::nullopt};
  const PersonalRecoveryHistoryComparison comparison =
      comparePersonalRecoveryHistories(inspections, local, "5F0C1D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F", snapshotOf(server), {});
  EXPECT_EQ(comparison.operationId, kOperation);
  EXPECT_EQ(comparison.serverManifestId, std::string(64, 'a'));
  EXPECT_EQ(comparison.serverHistoryCheckpoint, std::string(64, 'b'));
  std::vector<std::string> ids;
  for (const auto& evidence : comparison.evidence) ids.push_back(evidence.recordId);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "z", "é"}));
  const PersonalHistoryRecordEvidence& b = comparison.evidence[1];
  EXPECT_EQ(b.classification, C::tombstoneConflict);
  EXPECT_EQ(b.localDeleted, true);
  EXPECT_EQ(b.serverDeleted, false);
  EXPECT_FALSE(b.sourceDecryptable.has_value());
  EXPECT_EQ(b.localDecryptable, false);
  EXPECT_EQ(comparison.evidence[2].localDecryptable, true);
  EXPECT_FALSE(comparison.evidence[2].serverPresent);
  EXPECT_FALSE(comparison.evidence[2].serverDecryptable.has_value());
}

std::string codeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PersonalRecoveryHistorySnapshotException& error) {
    return error.code();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "(compared)";
}

TEST(HistoryComparison, OwnershipCompletenessAndDuplicatesAreRefused) {
  PersonalEncryptedHistoryRecord foreignOwner = record("x");
  foreignOwner.ownerAliasId = "u9";
  const struct {
    const char* name;
    std::vector<PersonalEncryptedHistoryRecord> source, local, server;
    std::string operation;
    const char* expected;
  } cases[] = {
      {"local owner unknown to the server", {}, {foreignOwner}, {}, kOperation, "owner_resolution_failed"},
      {"another operation's manifest", {}, {record("a")}, {record("a")}, "00000000-0000-4000-8000-000000000000",
       "owner_resolution_failed"},
      {"source only", {record("s")}, {}, {}, kOperation, "history_comparison_incomplete"},
      {"repeated local id", {}, {record("a"), record("a")}, {}, kOperation, "Duplicate Personal history record id."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] {
                comparePersonalRecoveryHistories({}, c.local, kOperation, snapshotOf(c.server, c.operation), c.source);
              }),
              c.expected)
        << c.name;
  }
}

TEST(HistoryComparison, TheBindingsArtifactFormHasItsNineMembersInOrderWithoutTheProfile) {
  PersonalRecoveryResolutionBinding binding{"p_1", kOperation, "principal-1", {"u1", "u2"}, "backup",
                                            "sha",  "source",   "candidate",   "manifest",   "server"};
  EXPECT_EQ(binding.toArtifactJson().dump(),
            "{\"operation_id\":\"5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f\",\"canonical_principal_id\":\"principal-1\","
            "\"recognized_local_owner_aliases\":[\"u1\",\"u2\"],\"source_backup_id\":\"backup\","
            "\"source_artifact_sha256\":\"sha\",\"source_history_checkpoint\":\"source\","
            "\"candidate_history_checkpoint\":\"candidate\",\"server_manifest_id\":\"manifest\","
            "\"server_history_checkpoint\":\"server\"}");
}

}  // namespace
}  // namespace qv::recovery
