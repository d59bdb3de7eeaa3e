// CandidateMergeDraft: PersonalRecoveryCandidateMergeEngine::createDraft over
// three sources of N records each (two competing candidates and the
// server, every record opened once in background batches, one in twenty a
// conflict), beside the raw floor: one AES-256-GCM open per record of the
// same plaintext size, on one thread.
//
// CandidateMergeResolve: resolve of that draft (every conflict chosen, each
// of the N records sealed afresh under the winner's key) beside one raw
// AES-256-GCM seal per record.
//
// Both are timed in pairs inside one process; "ratio_to_raw" is the median
// of the per-pair ratios. The engine also parses the Epoch payload, builds
// binding metadata, the payload hash and the semantic digest of every
// version, so its floor is above 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/recovery/personal_recovery_candidate_merge_engine.h"
#include "quillvane_crypto/aes_gcm.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::recovery;

constexpr char kOperationA[] = "1a000000-0000-4000-8000-00000000000a";
constexpr char kOperationB[] = "1b000000-0000-4000-8000-00000000000b";
constexpr char kDekA[] = "a2000000-0000-4000-8000-0000000000a2";
constexpr char kDekB[] = "b2000000-0000-4000-8000-0000000000b2";
constexpr char kServerDek[] = "d2000000-0000-4000-8000-0000000000d2";
constexpr char kWinnerDek[] = "e2000000-0000-4000-8000-0000000000e2";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

qv::crypto::SecretKey keyOf(std::uint8_t fill) { return qv::crypto::SecretKey(qv::crypto::Bytes(32, fill)); }

std::string idOf(int i) {
  std::string id = std::to_string(i);
  return "rec-" + std::string(8 - id.size(), '0') + id;
}

std::string titleOf(int i) { return "Working on item " + std::to_string(i); }
constexpr char kNote[] = "A note of about sixty characters, as a person writes them.";

// `count` records sealed under `dekId`; every twentieth one with a title of
// this source's own.
PersonalRecoveryCandidateSource sourceOf(const std::string& id, const std::string& dekId,
                                         const qv::crypto::SecretKey& key, int count) {
  const qv::epochs::EpochPayloadSealer sealer;
  PersonalRecoveryCandidateSource source;
  source.sourceId = id;
  source.keys.emplace(dekId, key);
  for (int i = 0; i < count; ++i) {
    qv::schema::EpochEntity plain;
    plain.id = idOf(i);
    plain.start = qv::Instant::fromSeconds(1767225600 + i * 60);
    plain.end = qv::Instant::fromSeconds(1767225600 + i * 60 + 45);
    plain.title = i % 20 == 0 ? titleOf(i) + " (" + id.substr(0, 2) + ")" : titleOf(i);
    plain.body = kNote;
    plain.category = "work";
    plain.userId = "alias-1";
    const qv::schema::EpochEntity sealed = sealer.seal(dekId, plain, key, true);
    PersonalEncryptedHistoryRecord record;
    record.recordId = *plain.id;
    record.canonicalPrincipalId = "principal-1";
    record.ownerAliasId = "alias-1";
    record.start = 1767225600 + i * 60;
    record.end = record.start + 45;
    record.hlc = "2026-01-01T00:00:00.000Z-0000-node";
    record.nodeId = "node";
    record.modified = record.hlc;
    record.encryptedPayload = *sealed.encryptedPayload;
    record.dekId = dekId;
    record.payloadId = *sealed.payloadHash;
    source.records.push_back(std::move(record));
  }
  return source;
}

std::vector<PersonalRecoveryCandidateSource> threeSources(int count) {
  return {sourceOf(kOperationA, kDekA, keyOf(0xa1), count), sourceOf(kOperationB, kDekB, keyOf(0xb1), count),
          sourceOf("server", kServerDek, keyOf(0xd1), count)};
}

std::string plaintextOf(int i) { return titleOf(i) + kNote + "work"; }

// The raw floors: the same plaintext sizes sealed, or opened, once each.
std::vector<qv::crypto::Bytes> rawSeals(int count) {
  const qv::crypto::Bytes nonce(qv::crypto::kGcmNonceLength, 7);
  std::vector<qv::crypto::Bytes> sealed;
  sealed.reserve(static_cast<std::size_t>(count));
  const qv::crypto::SecretKey key = keyOf(0xe1);
  for (int i = 0; i < count; ++i) {
    const std::string plain = plaintextOf(i);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    sealed.push_back(qv::crypto::aes256GcmSeal(key, nonce, qv::crypto::ByteView(bytes, plain.size()), {}));
  }
  return sealed;
}

void rawOpens(const std::vector<qv::crypto::Bytes>& sealed, int times) {
  const qv::crypto::Bytes nonce(qv::crypto::kGcmNonceLength, 7);
  const qv::crypto::SecretKey key = keyOf(0xe1);
  for (int round = 0; round < times; ++round) {
    for (const qv::crypto::Bytes& one : sealed) benchmark::DoNotOptimize(qv::crypto::aes256GcmOpen(key, nonce, one, {}));
  }
}

PersonalRecoveryCandidateChoices everyConflictToB(const PersonalRecoveryCandidateDraft& draft) {
  PersonalRecoveryCandidateChoices choices;
  for (const auto& conflict : draft.conflicts) choices[conflict.recordId] = kOperationB;
  return choices;
}

void BM_CandidateMergeDraft(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<PersonalRecoveryCandidateSource> sources = threeSources(count);
  const std::vector<qv::crypto::Bytes> sealed = rawSeals(count);
  const PersonalRecoveryCandidateMergeEngine engine;
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    rawOpens(sealed, 3);
    const double raw = secondsSince(start);
    start = Clock::now();
    const PersonalRecoveryCandidateDraft draft = qv::runTask(engine.createDraft(sources));
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(draft.conflicts.size());
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records_per_source"] = count;
  ratio.report(state, "ratio_to_raw", 1.0);
}
BENCHMARK(BM_CandidateMergeDraft)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CandidateMergeResolve(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const PersonalRecoveryCandidateMergeEngine engine;
  const PersonalRecoveryCandidateDraft draft = qv::runTask(engine.createDraft(threeSources(count)));
  const PersonalRecoveryCandidateChoices choices = everyConflictToB(draft);
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(rawSeals(count).size());
    const double raw = secondsSince(start);
    start = Clock::now();
    const std::vector<PersonalEncryptedHistoryRecord> merged =
        qv::runTask(engine.resolve(choices, draft, keyOf(0xe1), kWinnerDek));
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(merged.size());
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records"] = count;
  state.counters["conflicts"] = static_cast<double>(draft.conflicts.size());
  ratio.report(state, "ratio_to_raw", 1.0);
}
BENCHMARK(BM_CandidateMergeResolve)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
