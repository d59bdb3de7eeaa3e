// What one envelope costs a running capture session (normalization, the
// journal insert, the live activity and the progress report), measured per
// envelope through a real session over a journal that already holds 10k or
// 1M rows. The cost must stay flat as the journal grows: p50 and p99 of the
// two sizes should match. A bare journal insert of the same events is the
// baseline. QV_BENCH_CAPTURE_ROWS replaces the larger size for a quick run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/virtual_scheduler.h"
#include "tracking_runtime/capture_agent_session.h"

namespace {

using namespace qv::tracking;
using SteadyClock = std::chrono::steady_clock;

const qv::Instant kStart = qv::Instant::fromSeconds(1'767'225'600);  // 2026-01-01T00:00:00Z

std::int64_t largeRows() {
  if (const char* rows = std::getenv("QV_BENCH_CAPTURE_ROWS")) return std::max<std::int64_t>(10'000, std::atoll(rows));
  return 1'000'000;
}

CollectorMetadata metadata() {
  CollectorMetadata m;
  m.identity.collectorKey = "linux.x11";
  return m;
}

CollectorEventEnvelope envelopeAt(std::int64_t index, qv::Instant at) {
  CollectorEventEnvelope e;
  e.eventId = "linux.x11:" + std::to_string(index);
  e.observedAt = at;
  e.collectorKey = "linux.x11";
  e.collectorSequence = index;
  e.bootSessionId = "boot-" + std::to_string(index / 100'000);
  if (index % 40 == 7) {
    e.eventType = CollectorEventType::idleStarted;
    e.payload.isIdle = true;
    return e;
  }
  e.eventType = CollectorEventType::focusChanged;
  e.payload.appId = "org.editor." + std::to_string(index % 17);
  e.payload.appName = "Editor " + std::to_string(index % 17);
  e.payload.windowId = "0x" + std::to_string(index % 9);
  e.payload.windowTitle = "PROJ-" + std::to_string(index % 311) + " notes.txt — Editor";
  return e;
}

CaptureAgentPolicySnapshot policyFor(const std::filesystem::path& dir, qv::Instant now) {
  CaptureAgentPolicySnapshot s;
  s.snapshotVersion = "quillvane-desktop-v1";
  s.appVersion = "unknown";
  s.generatedAt = now;
  s.expiresAt = now + std::chrono::seconds(900);
  s.storageRoot = dir.string();
  s.rawJournalPath = (dir / "events.sqlite").string();
  return s;
}

struct Directory {
  std::filesystem::path path;
  Directory() {
    char pattern[] = "/tmp/qv-capture-writer-bench-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Directory() { std::filesystem::remove_all(path); }
};

// A journal already holding `rows` normalized events, one every 6 s.
void prefill(const std::filesystem::path& file, std::int64_t rows) {
  TrackingPipeline pipeline;
  const CollectorMetadata m = metadata();
  const NormalizationPolicy policy;
  RawEventJournalStore store = RawEventJournalStore::file(file);
  store.connection().transaction([&] {
    for (std::int64_t i = 0; i < rows; ++i) {
      const qv::Instant at = kStart + std::chrono::seconds(i * 6);
      for (const RawActivityEvent& event :
           pipeline.normalizeEnvelopes({envelopeAt(i, at)}, m, [at] { return at; }, policy)) {
        store.insert(event);
      }
    }
  });
  store.close();
}

void reportPercentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

qv::Task<void> runSession(CaptureAgentSession& session, std::string root) {
  co_await session.run(std::nullopt, root);
}

// Arg: rows in the journal before the session starts.
void BM_SessionEnvelope(benchmark::State& state) {
  Directory dir;
  const std::int64_t rows = state.range(0);
  prefill(dir.path / "events.sqlite", rows);
  qv::VirtualScheduler scheduler(kStart + std::chrono::seconds(rows * 6));
  qv::ScopedScheduler use(scheduler);
  const CaptureAgentPolicySnapshot snapshot = policyFor(dir.path, scheduler.now());
  RawEventJournalStore journal = RawEventJournalStore::file(snapshot.rawJournalPath);
  auto channel = std::make_shared<EnvelopeChannel>();
  std::int64_t reports = 0;
  CaptureAgentSession session(snapshot, {}, metadata(), channel, journal, nullptr, nullptr,
                              [&reports](const CaptureAgentSessionProgress&) { ++reports; }, scheduler.clock());
  qv::detach(runSession(session, dir.path.string()));
  std::vector<double> samples;
  std::int64_t next = rows;
  for (auto _ : state) {
    channel->add(envelopeAt(next, scheduler.now()));
    ++next;
    const auto started = SteadyClock::now();
    scheduler.runUntilIdle();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  channel->close();
  scheduler.runUntilIdle();
  journal.close();
  reportPercentiles(state, std::move(samples));
  state.counters["reports"] = static_cast<double>(reports);
}
BENCHMARK(BM_SessionEnvelope)->Arg(10'000)->Arg(largeRows())->UseManualTime()->Unit(benchmark::kMicrosecond);

// The baseline: the same events inserted into the same journals directly.
void BM_JournalInsertBaseline(benchmark::State& state) {
  Directory dir;
  const std::int64_t rows = state.range(0);
  const std::filesystem::path file = dir.path / "events.sqlite";
  prefill(file, rows);
  TrackingPipeline pipeline;
  const CollectorMetadata m = metadata();
  const NormalizationPolicy policy;
  std::vector<RawActivityEvent> events;
  for (std::int64_t i = rows; i < rows + 200'000; ++i) {
    const qv::Instant at = kStart + std::chrono::seconds(i * 6);
    for (RawActivityEvent& event : pipeline.normalizeEnvelopes({envelopeAt(i, at)}, m, [at] { return at; }, policy)) {
      events.push_back(std::move(event));
    }
  }
  RawEventJournalStore store = RawEventJournalStore::file(file);
  std::vector<double> samples;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto started = SteadyClock::now();
    store.insert(events[next++ % events.size()]);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  store.close();
  reportPercentiles(state, std::move(samples));
}
BENCHMARK(BM_JournalInsertBaseline)->Arg(10'000)->Arg(largeRows())->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
