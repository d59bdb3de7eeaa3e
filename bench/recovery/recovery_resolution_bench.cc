// RecoveryResolve: PersonalRecoveryHistoryResolutionEngine::resolve of a
// local-only history of N records (every record opened from its inspection
// and sealed afresh in background batches), beside the raw floor: one
// AES-256-GCM seal per record of the same plaintext fields, on one thread.
// Both run in the same process, timed in pairs; "ratio_to_raw_seal" is the
// median of the per-pair ratios. The engine also builds binding metadata
// and the payload hash per record, so its floor is above 1.
//
// RecoveryArtifactCanonical: the canonical text and recovery digest of a
// 50k-record resolved artifact beside one nlohmann::json::dump of the same
// document (no sorting, no hashing), paired the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane_crypto/aes_gcm.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::recovery;

constexpr char kOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr char kCandidateDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char kTargetDek[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const qv::crypto::SecretKey& candidateKey() {
  static const qv::crypto::SecretKey key(qv::crypto::Bytes(32, 0x22));
  return key;
}

const qv::crypto::SecretKey& targetKey() {
  static const qv::crypto::SecretKey key(qv::crypto::Bytes(32, 0x33));
  return key;
}

std::string idOf(int i) {
  std::string id = std::to_string(i);
  return "rec-" + std::string(8 - id.size(), '0') + id;
}

// A local-only history of `count` sealed records, inspected and compared.
PersonalRecoveryHistoryResolutionInput localOnlyHistory(int count) {
  const qv::epochs::EpochPayloadSealer sealer;
  const std::map<std::string, qv::crypto::SecretKey> keys = {{kCandidateDek, candidateKey()}};
  PersonalRecoveryHistoryResolutionInput input;
  for (int i = 0; i < count; ++i) {
    qv::schema::EpochEntity plain;
    plain.id = idOf(i);
    plain.start = qv::Instant::fromSeconds(1767225600 + i * 60);
    plain.end = qv::Instant::fromSeconds(1767225600 + i * 60 + 45);
    plain.title = "Working on item " + std::to_string(i);
    plain.body = "A note of about sixty characters, as a person writes them.";
    plain.category = "work";
    plain.userId = "alias-1";
    const qv::schema::EpochEntity sealed = sealer.seal(kCandidateDek, plain, candidateKey(), true);
    PersonalEncryptedHistoryRecord record;
    record.recordId = *plain.id;
    record.canonicalPrincipalId = "principal-1";
    record.ownerAliasId = "alias-1";
    record.start = 1767225600 + i * 60;
    record.end = record.start + 45;
    record.isDeleted = i % 50 == 0;
    record.hlc = "2026-01-01T00:00:00.000Z-0000-node";
    record.nodeId = "node";
    record.modified = record.hlc;
    record.encryptedPayload = *sealed.encryptedPayload;
    record.dekId = kCandidateDek;
    record.payloadId = *sealed.payloadHash;
    input.inspections[PersonalHistorySide::local][record.recordId] =
        qv::epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, keys);
    input.localRecords.push_back(std::move(record));
  }
  input.serverSnapshot.manifest.operationId = kOperation;
  input.serverSnapshot.manifest.canonicalPrincipalId = "principal-1";
  input.serverSnapshot.manifest.recognizedLocalOwnerAliases = {"alias-1"};
  input.comparison = comparePersonalRecoveryHistories(input.inspections, input.localRecords, kOperation,
                                                      input.serverSnapshot, {});
  input.comparison.serverManifestId = std::string(64, '4');
  input.comparison.serverHistoryCheckpoint = std::string(64, '5');
  input.profileId = "profile-1";
  input.canonicalPrincipalId = "principal-1";
  input.recognizedLocalOwnerAliases = {"alias-1"};
  input.sourceBackupId = "backup-1";
  input.sourceArtifactSha256 = std::string(64, '1');
  input.sourceHistoryCheckpoint = std::string(64, '2');
  input.candidateHistoryCheckpoint = std::string(64, '3');
  return input;
}

// The raw floor: the same plaintext fields sealed once each, no metadata.
void rawSeals(const PersonalRecoveryHistoryResolutionInput& input) {
  const qv::crypto::Bytes nonce(qv::crypto::kGcmNonceLength, 7);
  for (const auto& [id, inspection] : input.inspections.at(PersonalHistorySide::local)) {
    const std::string plain = inspection.value->title + inspection.value->body + inspection.value->category;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    benchmark::DoNotOptimize(qv::crypto::aes256GcmSeal(targetKey(), nonce, qv::crypto::ByteView(bytes, plain.size()),
                                                       qv::crypto::ByteView()));
  }
}

void BM_RecoveryResolve(benchmark::State& state) {
  const PersonalRecoveryHistoryResolutionEngine engine;
  const PersonalRecoveryResolutionDraft draft = engine.createDraft(localOnlyHistory(static_cast<int>(state.range(0))));
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    rawSeals(draft.input());
    const double raw = secondsSince(start);
    start = Clock::now();
    const PersonalRecoveryResolvedSelection selection = qv::runTask(
        engine.resolve(targetKey(), kTargetDek, draft, {PersonalRecoveryResolutionMode::adoptLocal, {}}));
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(selection.records.size());
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  ratio.report(state, "ratio_to_raw_seal", 1.0);
}
BENCHMARK(BM_RecoveryResolve)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecoveryArtifactCanonical(benchmark::State& state) {
  const PersonalRecoveryHistoryResolutionEngine engine;
  const PersonalRecoveryResolutionDraft draft = engine.createDraft(localOnlyHistory(50000));
  PersonalRecoveryResolvedSelection selection = qv::runTask(
      engine.resolve(targetKey(), kTargetDek, draft, {PersonalRecoveryResolutionMode::adoptLocal, {}}));
  const PersonalResolvedHistoryArtifact artifact(draft.binding(), kTargetDek, {},
                                                 PersonalRecoveryResolutionMode::adoptLocal,
                                                 std::move(selection.records));
  const Json document = artifact.toJson();
  qv::bench::PairedRatio ratio;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string dumped = document.dump();
    const double raw = secondsSince(start);
    start = Clock::now();
    const std::string text = canonicalRecoveryText(document);
    const std::string digest = canonicalRecoveryDigest(document);
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(digest.size());
    bytes = text.size();
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["artifact_MiB"] = static_cast<double>(bytes) / (1 << 20);
  // Text and digest each write the document once and sort every object.
  ratio.report(state, "ratio_to_dump", 2.0);
}
BENCHMARK(BM_RecoveryArtifactCanonical)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
