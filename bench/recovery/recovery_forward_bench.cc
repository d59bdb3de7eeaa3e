// RecoveryStagingBodies: buildPersonalRecoveryStagingPageBodies for 10k
// small records, and for 200 records of about 1 MiB each, where every page
// is cut down to one record and every cut rebuilds the bodies before it:
// the worst re-split. Beside one nlohmann dump of the same wire records.
//
// RecoveryAdoption: PersonalRecoveryLocalHistoryAdopter::adopt of 10k
// records into an entry database file (delete, insert, read back, compare,
// checkpoint) beside raw SQLite inserts of the same rows in one transaction
// through the C API. Both paired as in recovery_resolution_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_staging_pages.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::recovery;

constexpr char kPrincipal[] = "principal-bench";
constexpr char kOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr char kDek[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr char kHold[] = "6e000001-0000-4000-8000-000000000001";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string idOf(int i) {
  std::string id = std::to_string(i);
  return "rec-" + std::string(8 - id.size(), '0') + id;
}

PersonalEncryptedHistoryRecord recordOf(int i, std::size_t payloadBytes) {
  PersonalEncryptedHistoryRecord r;
  r.recordId = idOf(i);
  r.canonicalPrincipalId = kPrincipal;
  r.ownerAliasId = "u1";
  r.start = 1767225600 + i * 60;
  r.end = r.start + 30;
  r.isDeleted = i % 13 == 0;
  r.hlc = "2026-01-01T00:00:00.000Z-0000-node-1";
  r.nodeId = "node-1";
  r.modified = r.hlc;
  r.encryptedPayload = std::string(payloadBytes, 'p');
  r.dekId = kDek;
  r.payloadId = "payload-" + std::to_string(i);
  r.isBillable = true;
  return r;
}

PersonalRecoveryResolutionBinding binding() {
  PersonalRecoveryResolutionBinding b;
  b.profileId = "p1";
  b.operationId = kOperation;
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

PersonalResolvedHistoryStoredArtifact storedOf(int count, std::size_t payloadBytes) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) records.push_back(recordOf(i, payloadBytes));
  PersonalResolvedHistoryArtifact artifact(binding(), kDek, {}, PersonalRecoveryResolutionMode::automaticEqual,
                                           std::move(records));
  PersonalResolvedHistoryReference receipt;
  receipt.operationId = kOperation;
  receipt.artifactSha256 = std::string(64, '8');
  receipt.plaintextManifestSha256 = std::string(64, '9');
  receipt.encryptedEnvelopeDigest = artifact.encryptedEnvelopeDigest();
  receipt.recordCount = artifact.recordCount();
  receipt.tombstoneCount = artifact.tombstoneCount();
  return PersonalResolvedHistoryStoredArtifact(receipt, std::move(artifact));
}

void BM_RecoveryStagingBodies(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::size_t payload = static_cast<std::size_t>(state.range(1));
  const PersonalResolvedHistoryStoredArtifact stored = storedOf(count, payload);
  const Json checkpoint = {{"contract", "personal_history_checkpoint.v1"}, {"status", "available"},
                           {"digest", std::string(64, '5')}, {"record_count", 0}, {"tombstone_count", 0}};
  qv::bench::PairedRatio ratio;
  std::size_t pages = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Json wire = Json::array();
    for (const auto& record : stored.artifact.records()) wire.push_back(record.toWireJson());
    const std::string dumped = wire.dump();
    const double raw = secondsSince(start);
    benchmark::DoNotOptimize(dumped.size());
    start = Clock::now();
    const std::vector<Json> bodies = buildPersonalRecoveryStagingPageBodies(kPrincipal, checkpoint, kHold, kOperation, stored);
    const double ours = secondsSince(start);
    pages = bodies.size();
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records"] = count;
  state.counters["pages"] = static_cast<double>(pages);
  // Each page is written at least twice (measured, then digested) and every
  // re-split writes the pages before the cut again.
  ratio.report(state, "ratio_to_dump", 2.0);
}
BENCHMARK(BM_RecoveryStagingBodies)
    ->Args({10000, 200})
    ->Args({200, 1'000'000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

Json proofOf(const PersonalResolvedHistoryArtifact& artifact) {
  std::vector<PersonalHistoryRow> rows;
  for (const auto& r : artifact.records()) {
    rows.push_back({{"id", r.recordId}, {"start", r.start}, {"end", *r.end}, {"title", ""}, {"body", ""},
                    {"category", ""}, {"project_key", nullptr}, {"project_key_canonical", nullptr},
                    {"user_id", r.ownerAliasId}, {"is_deleted", r.isDeleted ? 1 : 0}, {"hlc", r.hlc},
                    {"node_id", r.nodeId}, {"modified", r.modified}, {"is_encrypted", 1},
                    {"encrypted_payload", r.encryptedPayload}, {"dek_id", r.dekId}, {"payload_hash", r.payloadId},
                    {"visibility", "private"}, {"workspace_id", nullptr}, {"is_billable", 1}});
  }
  const PersonalHistoryCheckpoint checkpoint = PersonalHistoryCheckpointCalculator::calculateFromRows(kPrincipal, rows);
  return {{"contract", "personal_recovery_local_adoption.v1"},
          {"encrypted_envelope_digest", artifact.encryptedEnvelopeDigest()},
          {"record_count", artifact.recordCount()},
          {"tombstone_count", artifact.tombstoneCount()},
          {"post_write_checkpoint",
           {{"digest", checkpoint.digest},
            {"record_count", checkpoint.recordCount},
            {"tombstone_count", checkpoint.tombstoneCount}}}};
}

// The floor: the same rows into a plain table of the same columns.
void rawInserts(const std::filesystem::path& file, const PersonalResolvedHistoryArtifact& artifact) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS epochs (id TEXT PRIMARY KEY, start INTEGER, \"end\" INTEGER, title TEXT, "
               "body TEXT, category TEXT, project_key TEXT, project_key_canonical TEXT, user_id TEXT, is_deleted "
               "INTEGER, hlc TEXT, node_id TEXT, modified TEXT, is_encrypted INTEGER, encrypted_payload TEXT, dek_id "
               "TEXT, payload_hash TEXT, visibility TEXT, workspace_id TEXT, is_billable INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN; DELETE FROM epochs;", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO epochs VALUES (?1, ?2, ?3, '', '', '', NULL, NULL, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, "
                     "?11, 'private', NULL, 1)",
                     -1, &insert, nullptr);
  for (const auto& r : artifact.records()) {
    sqlite3_bind_text(insert, 1, r.recordId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, r.start);
    sqlite3_bind_int64(insert, 3, *r.end);
    sqlite3_bind_text(insert, 4, r.ownerAliasId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 5, r.isDeleted ? 1 : 0);
    sqlite3_bind_text(insert, 6, r.hlc.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, r.nodeId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, r.modified.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 9, r.encryptedPayload.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 10, r.dekId.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 11, r.payloadId.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_RecoveryAdoption(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const PersonalResolvedHistoryStoredArtifact stored = storedOf(count, 200);
  const Json proof = proofOf(stored.artifact);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-adoption-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto database = std::make_shared<qv::schema::Database>(
      std::make_shared<qv::schema::AutotrackingNativeSqliteConfig>((dir / "local.sqlite").string()));
  PersonalRecoveryLocalHistoryAdopter adopter(database);
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    rawInserts(dir / "raw.sqlite", stored.artifact);
    const double raw = secondsSince(start);
    start = Clock::now();
    const PersonalRecoveryLocalAdoptionResult result = qv::runTask(adopter.adopt(stored.artifact, proof));
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(result.uploadRebaseline);
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  qv::runTask(database->close());
  std::filesystem::remove_all(dir);
  state.counters["records"] = count;
  // Adoption also reads every row back, compares canonical texts and hashes
  // the checkpoint and the envelope digest.
  ratio.report(state, "ratio_to_raw_insert", 1.0);
}
BENCHMARK(BM_RecoveryAdoption)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
