// The raw event journal at the size of about a year of capture (5M rows,
// one every 6.3 s): replaying one day's window with its predecessors near the
// start of the journal and near its end must cost about the same, and an
// insert into a journal of 10k rows must cost about what it costs at 1M.
// QV_BENCH_JOURNAL_ROWS scales the year down for a quick run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "tracking_storage/raw_event_journal_store.h"

namespace {

using namespace qv::tracking;

constexpr std::int64_t kStart = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t kYearSeconds = 365 * 24 * 3600;
constexpr std::int64_t kDaySeconds = 24 * 3600;

std::int64_t yearRows() {
  if (const char* rows = std::getenv("QV_BENCH_JOURNAL_ROWS")) return std::max<std::int64_t>(1000, std::atoll(rows));
  return 5'000'000;
}

RawActivityEvent eventAt(std::int64_t index, std::int64_t micros) {
  RawActivityEvent e;
  e.eventId = "x11:" + std::to_string(index);
  e.collectorKey = "linux.x11";
  e.collectorSequence = index;
  e.bootSessionId = "boot-" + std::to_string(index / 100'000);
  e.observedAt = qv::Instant::fromMicros(micros);
  e.recordedAt = e.observedAt;
  e.normalizationRulesetVersion = "normalization.v2";
  // Mostly focus changes with subjects, now and then idle, lock and suspend
  // markers, as a day of use has them.
  switch (index % 50) {
    case 7:
      e.eventType = CollectorEventType::idleStarted;
      e.isIdle = true;
      break;
    case 8:
      e.eventType = CollectorEventType::idleEnded;
      break;
    case 21:
      e.eventType = CollectorEventType::screenLocked;
      e.isLocked = true;
      e.authoritativeLockState = true;
      break;
    case 22:
      e.eventType = CollectorEventType::screenUnlocked;
      e.authoritativeLockState = false;
      break;
    case 33:
      e.eventType = CollectorEventType::systemSuspended;
      e.lifecycleOrder = index;
      break;
    default:
      e.eventType = CollectorEventType::focusChanged;
      e.subjectAppId = "org.editor." + std::to_string(index % 17);
      e.subjectWindowTitleRaw = "Document " + std::to_string(index % 101) + " — Editor";
      e.normalizedSubjectFingerprint = "app:org.editor";
  }
  return e;
}

// A journal of `rows` events spread evenly over `spanSeconds`, built once per
// size in a private temporary directory.
struct Journal {
  std::filesystem::path directory;
  std::filesystem::path file;
  std::int64_t rows = 0;
  ~Journal() { std::filesystem::remove_all(directory); }
};

std::unique_ptr<Journal> buildJournal(std::int64_t rows, std::int64_t spanSeconds) {
  auto journal = std::make_unique<Journal>();
  char pattern[] = "/tmp/qv-journal-bench-XXXXXX";
  journal->directory = ::mkdtemp(pattern);
  journal->file = journal->directory / "events.sqlite";
  journal->rows = rows;
  auto store = RawEventJournalStore::file(journal->file);
  const std::int64_t stepMicros = spanSeconds * 1'000'000 / rows;
  store.connection().transaction([&] {
    for (std::int64_t i = 0; i < rows; ++i) store.insert(eventAt(i, kStart * 1'000'000 + i * stepMicros));
  });
  store.close();
  return journal;
}

const Journal& year() {
  static std::unique_ptr<Journal> journal = buildJournal(yearRows(), kYearSeconds);
  return *journal;
}

// Arg: the day of the year whose window is replayed (1 = the second day, so
// it has predecessors; 363 = the day before the last).
void BM_ReplayOneDay(benchmark::State& state) {
  auto store = RawEventJournalStore::file(year().file);
  const std::int64_t from = kStart + state.range(0) * kDaySeconds;
  std::int64_t events = 0;
  for (auto _ : state) {
    auto window = store.replayWindowWithPredecessor(qv::Instant::fromSeconds(from),
                                                    qv::Instant::fromSeconds(from + kDaySeconds) - qv::Duration(1));
    events = window.examinedRowCount;
    benchmark::DoNotOptimize(window);
  }
  state.counters["rows"] = static_cast<double>(events);
  store.close();
}
BENCHMARK(BM_ReplayOneDay)->Arg(1)->Arg(363)->Unit(benchmark::kMillisecond);

// Arg: rows already in the journal. Each insert commits by itself, as the
// capture session writes.
void BM_InsertOne(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  auto journal = buildJournal(rows, rows * 6);
  auto store = RawEventJournalStore::file(journal->file);
  std::int64_t next = rows;
  for (auto _ : state) {
    store.insert(eventAt(next, (kStart + next * 6) * 1'000'000));
    ++next;
  }
  store.close();
}
BENCHMARK(BM_InsertOne)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// A lifecycle event commits with synchronous=FULL before its delivery is
// acknowledged. Arg 0: the ordinary NORMAL commit as the baseline, on the
// same journal size, directory and file system; 1: the synced commit.
void BM_InsertLifecycle(benchmark::State& state) {
  const bool synced = state.range(0) == 1;
  auto journal = buildJournal(10'000, 60'000);
  auto store = RawEventJournalStore::file(journal->file);
  std::int64_t next = 10'000;
  for (auto _ : state) {
    RawActivityEvent event = eventAt(next, (kStart + next * 6) * 1'000'000);
    event.eventType = CollectorEventType::screenLocked;
    event.lifecycleOrder = next;
    store.insert(event, synced);
    ++next;
  }
  state.SetLabel(synced ? "synchronous=FULL" : "synchronous=NORMAL (baseline)");
  store.close();
}
BENCHMARK(BM_InsertLifecycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
