// The local adoption on a real entry database file: the private unscoped
// Epochs become the verified history, everything else stays as it was, and
// every refusal leaves the file's content untouched.
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

constexpr char kPrincipal[] = "principal-1";
constexpr char kDekId[] = "0b5c7c4e-2d1f-4a53-9e61-3c2a1b0d9e8f";

Task<void> refuseAuthority() { throw std::runtime_error("authority refused"); }

PersonalEncryptedHistoryRecord record(const std::string& id, bool deleted = false, std::string modified = "") {
  PersonalEncryptedHistoryRecord r;
  r.recordId = id;
  r.canonicalPrincipalId = kPrincipal;
  r.ownerAliasId = "u1";
  r.start = 1'773'000'000;
  r.end = deleted ? std::nullopt : std::optional<std::int64_t>(1'773'000'300);
  r.projectKey = "PRJ-1";
  r.projectKeyCanonical = "prj-1";
  r.isDeleted = deleted;
  r.hlc = "2026-03-01T10:00:00.000Z-0000-node-1";
  r.nodeId = "node-1";
  r.modified = modified.empty() ? "2026-03-01T10:00:00.000Z-0000-node-1" : modified;
  r.encryptedPayload = "sealed-" + id;
  r.dekId = kDekId;
  r.payloadId = "payload-" + id;
  r.isBillable = deleted ? std::nullopt : std::optional<bool>(true);
  return r;
}

PersonalRecoveryResolutionBinding binding() {
  PersonalRecoveryResolutionBinding b;
  b.profileId = "p1";
  b.operationId = "0a1b2c3d-0000-4000-8000-00000000abcd";
  b.canonicalPrincipalId = kPrincipal;
  b.recognizedLocalOwnerAliases = {"u1"};
  b.sourceBackupId = "backup-1";
  b.sourceArtifactSha256 = std::string(64, '1');
  b.sourceHistoryCheckpoint = std::string(64, '2');
  b.candidateHistoryCheckpoint = std::string(64, '3');
  b.serverManifestId = std::string(64, '4');
  b.serverHistoryCheckpoint = std::string(64, '5');
  return b;
}

PersonalResolvedHistoryArtifact artifactOf(std::vector<PersonalEncryptedHistoryRecord> records) {
  return PersonalResolvedHistoryArtifact(binding(), kDekId, {}, PersonalRecoveryResolutionMode::automaticEqual,
                                         std::move(records));
}

// The row a stored record reads back as, for the checkpoint the server
// would have verified.
PersonalHistoryRow rowOf(const PersonalEncryptedHistoryRecord& r) {
  return {{"id", r.recordId},
          {"start", r.start},
          {"end", r.end ? nlohmann::json(*r.end) : nlohmann::json()},
          {"title", ""},
          {"body", ""},
          {"category", ""},
          {"project_key", r.projectKey ? nlohmann::json(*r.projectKey) : nlohmann::json()},
          {"project_key_canonical", r.projectKeyCanonical ? nlohmann::json(*r.projectKeyCanonical) : nlohmann::json()},
          {"user_id", r.ownerAliasId},
          {"is_deleted", r.isDeleted ? 1 : 0},
          {"hlc", r.hlc},
          {"node_id", r.nodeId},
          {"modified", r.modified},
          {"is_encrypted", 1},
          {"encrypted_payload", r.encryptedPayload},
          {"dek_id", r.dekId},
          {"payload_hash", r.payloadId},
          {"visibility", "private"},
          {"workspace_id", nullptr},
          {"is_billable", r.isBillable ? nlohmann::json(*r.isBillable ? 1 : 0) : nlohmann::json()}};
}

Json proofOf(const PersonalResolvedHistoryArtifact& artifact) {
  std::vector<PersonalHistoryRow> rows;
  for (const auto& r : artifact.records()) rows.push_back(rowOf(r));
  const PersonalHistoryCheckpoint checkpoint = PersonalHistoryCheckpointCalculator::calculateFromRows(kPrincipal, rows);
  return {{"contract", "personal_recovery_local_adoption.v1"},
          {"encrypted_envelope_digest", artifact.encryptedEnvelopeDigest()},
          {"record_count", artifact.recordCount()},
          {"tombstone_count", artifact.tombstoneCount()},
          {"post_write_checkpoint",
           {{"contract", "personal_history_checkpoint.v1"},
            {"status", "available"},
            {"digest", checkpoint.digest},
            {"record_count", checkpoint.recordCount},
            {"tombstone_count", checkpoint.tombstoneCount}}}};
}

class LocalAdopter : public ::testing::Test {
 protected:
  LocalAdopter() {
    database_ = std::make_shared<schema::Database>(
        std::make_shared<schema::AutotrackingNativeSqliteConfig>((dir_.path() / "local.sqlite").string()));
    seed("old-1", "private", nullptr, 0);
    seed("old-2", "private", "", 1);
    seed("scoped-1", "private", "ws-2", 0);
    seed("team-1", "team", "ws-1", 0);
    adopter_ = std::make_shared<PersonalRecoveryLocalHistoryAdopter>(database_);
  }
  ~LocalAdopter() override { runTask(database_->close()); }

  void seed(const std::string& id, const std::string& visibility, const char* workspace, int deleted) {
    sqlite::Args args = {id, std::int64_t{1'772'000'000}, visibility,
                         workspace ? sql::Value(std::string(workspace)) : sql::Value(std::monostate()),
                         std::int64_t{deleted}, std::string("sealed-") + id};
    runTask(database_->connection().customStatement(
        "INSERT INTO epochs (id, start, \"end\", title, body, category, user_id, is_deleted, hlc, node_id, "
        "modified, is_encrypted, encrypted_payload, dek_id, payload_hash, visibility, workspace_id) VALUES "
        "(?1, ?2, NULL, '', '', '', 'u1', ?5, 'h', 'n', 'm', 1, ?6, '" +
            std::string(kDekId) + "', 'ph', ?3, ?4)",
        std::move(args)));
  }

  // Every row, soft-deleted ones included, every column.
  std::vector<std::vector<sql::Value>> content() {
    auto read = [this]() -> Task<sqlite::Rows> {
      return database_->connection().select("SELECT * FROM epochs ORDER BY id");
    };
    std::vector<std::vector<sql::Value>> rows;
    for (const sqlite::Row& row : runTask(database_->withDeletedRecords(read))) rows.push_back(row.values());
    return rows;
  }
  std::vector<std::vector<sql::Value>> contentWhere(const std::string& where) {
    auto read = [this, where]() -> Task<sqlite::Rows> {
      return database_->connection().select("SELECT * FROM epochs WHERE " + where + " ORDER BY id");
    };
    std::vector<std::vector<sql::Value>> rows;
    for (const sqlite::Row& row : runTask(database_->withDeletedRecords(read))) rows.push_back(row.values());
    return rows;
  }
  std::vector<std::string> privateUnscopedIds() {
    std::vector<std::string> ids;
    auto read = [this]() -> Task<sqlite::Rows> {
      return database_->connection().select(
          "SELECT id, is_deleted FROM epochs WHERE visibility = 'private' AND (workspace_id IS NULL OR "
          "workspace_id = '') ORDER BY id");
    };
    for (const sqlite::Row& row : runTask(database_->withDeletedRecords(read))) {
      ids.push_back(std::get<std::string>(row.values()[0]) + "/" +
                    std::to_string(std::get<std::int64_t>(row.values()[1])));
    }
    return ids;
  }

  std::string failureOf(PersonalResolvedHistoryArtifact artifact, Json proof,
                        PersonalRecoveryLocalAdoptionOptions options = {}) {
    try {
      runTask(adopter_->adopt(std::move(artifact), std::move(proof), std::move(options)));
    } catch (const PersonalRecoveryLocalAdoptionException& error) {
      return error.code() + ": " + error.what();
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
    return "adopted";
  }

  qv::test::TempDir dir_;
  std::shared_ptr<schema::Database> database_;
  std::shared_ptr<PersonalRecoveryLocalHistoryAdopter> adopter_;
};

TEST_F(LocalAdopter, TheVerifiedHistoryReplacesOnlyThePrivateUnscopedEpochs) {
  const auto kept = contentWhere("id IN ('scoped-1', 'team-1')");
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> notified;
  const auto subscription = database_->connection().tableUpdates().listen(
      [&](const std::set<std::string>& tables) { notified.insert(notified.end(), tables.begin(), tables.end()); });

  const auto artifact =
      artifactOf({record("r-1", false, "2026-03-01T10:00:01.000Z"), record("r-2", true, "2026-03-01T10:00:09.000Z"),
                  record("r-3", false, "2026-03-01T10:00:05.000Z")});
  const PersonalRecoveryLocalAdoptionResult result = runTask(adopter_->adopt(artifact, proofOf(artifact)));

  EXPECT_EQ(privateUnscopedIds(), (std::vector<std::string>{"r-1/0", "r-2/1", "r-3/0"}));
  EXPECT_EQ(contentWhere("id IN ('scoped-1', 'team-1')"), kept) << "team and workspace rows stay byte for byte";
  EXPECT_EQ(result.uploadRebaseline, std::optional<std::string>("2026-03-01T10:00:09.000Z"));
  EXPECT_EQ(result.localAdoption, proofOf(artifact));
  EXPECT_NE(std::find(notified.begin(), notified.end(), "epochs"), notified.end());
}

TEST_F(LocalAdopter, ZeroRecordsDeleteEveryPrivateUnscopedEpochAndNeedAZeroProof) {
  const auto artifact = artifactOf({});
  Json proof = proofOf(artifact);
  EXPECT_EQ(proof["record_count"], 0);
  const PersonalRecoveryLocalAdoptionResult result = runTask(adopter_->adopt(artifact, proof));
  EXPECT_TRUE(privateUnscopedIds().empty());
  EXPECT_FALSE(result.uploadRebaseline.has_value());
  EXPECT_EQ(content().size(), 2u);
}

TEST_F(LocalAdopter, RefusalsLeaveTheContentIdentical) {
  const auto artifact = artifactOf({record("r-1"), record("r-2", true)});
  const Json proof = proofOf(artifact);
  Json countsDiffer = proof;
  countsDiffer["record_count"] = 3;
  Json otherContract = proof;
  otherContract["contract"] = "personal_recovery_desktop_verification.v1";
  Json wrongCheckpoint = proof;
  wrongCheckpoint["post_write_checkpoint"]["digest"] = std::string(64, '0');
  Json wrongTombstones = proof;
  wrongTombstones["post_write_checkpoint"]["tombstone_count"] = 0;

  PersonalRecoveryLocalAdoptionOptions stale;
  stale.expectedCurrentCheckpoint = std::string(64, 'e');
  PersonalRecoveryLocalAdoptionOptions throwing;
  throwing.adoptAuthority = refuseAuthority;

  struct Case {
    const char* name;
    PersonalResolvedHistoryArtifact artifact;
    Json proof;
    PersonalRecoveryLocalAdoptionOptions options;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"record count differs", artifact, countsDiffer, {},
       "local_adoption_mismatch: The local adoption proof did not match verified recovery."},
      {"not an adoption proof", artifact, otherContract, {},
       "local_adoption_mismatch: The local adoption proof did not match verified recovery."},
      {"checkpoint digest", artifact, wrongCheckpoint, {},
       "local_adoption_mismatch: The adopted Personal history checkpoint did not verify."},
      {"checkpoint tombstones", artifact, wrongTombstones, {},
       "local_adoption_mismatch: The adopted Personal history checkpoint did not verify."},
      {"history changed since the checkpoint", artifact, proof, stale,
       "candidate_history_changed: Personal history changed before recovery adoption."},
      {"authority step throws", artifact, proof, throwing,
       "local_adoption_unavailable: The verified Personal history could not be adopted locally."},
      // The second insert collides with the surviving workspace row: an SQL
      // error after the delete and the first insert.
      {"SQL error mid-way", artifactOf({record("r-1"), record("scoped-1")}), proofOf(artifactOf({record("r-1"), record("scoped-1")})),
       {}, "local_adoption_unavailable: The verified Personal history could not be adopted locally."},
  };
  const auto before = content();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.artifact, c.proof, c.options), c.failure);
    EXPECT_EQ(content(), before);
  }
}

TEST_F(LocalAdopter, AnUnchangedHistoryPassesTheExpectedCheckpointAndAnEditFailsIt) {
  const PersonalHistoryCheckpoint current = runTask(PersonalHistoryCheckpointCalculator::calculate(kPrincipal, *database_));
  const auto artifact = artifactOf({record("r-1")});
  PersonalRecoveryLocalAdoptionOptions options;
  options.expectedCurrentCheckpoint = current.digest;

  // One private Epoch edited since the checkpoint was taken.
  runTask(database_->connection().customStatement("UPDATE epochs SET encrypted_payload = 'edited' WHERE id = 'old-1'"));
  const auto edited = content();
  EXPECT_EQ(failureOf(artifact, proofOf(artifact), options),
            "candidate_history_changed: Personal history changed before recovery adoption.");
  EXPECT_EQ(content(), edited);

  options.expectedCurrentCheckpoint =
      runTask(PersonalHistoryCheckpointCalculator::calculate(kPrincipal, *database_)).digest;
  int authorityRuns = 0;
  options.adoptAuthority = [&authorityRuns]() -> Task<void> {
    ++authorityRuns;
    co_return;
  };
  runTask(adopter_->adopt(artifact, proofOf(artifact), options));
  EXPECT_EQ(authorityRuns, 1);
  EXPECT_EQ(privateUnscopedIds(), (std::vector<std::string>{"r-1/0"}));
}

}  // namespace
}  // namespace qv::recovery
