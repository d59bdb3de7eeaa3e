// A decompression-and-parse bomb: a few hundred kilobytes of gzip holding
// 250 MiB of "0," where the sync document has no room for it. Each run reads
// the document in a forked child, so that the child's peak resident memory
// (wait4) is that of one read; the counters report the time to refusal, the
// child's peak and the parent's resident memory at the fork (the part of the
// peak the child only inherited), against raw zlib inflating the same bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "quillvane_schema/sync/base64.h"
#include "quillvane_schema/sync/sync_data_structure.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPaddingBytes = std::size_t{250} * 1024 * 1024;

// prefix, kPaddingBytes of "0,", suffix: deflated piece by piece, so the
// parent never holds the inflated text.
std::string gzipBomb(const std::string& prefix, const std::string& suffix) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[64 * 1024];
  auto feed = [&](const std::string& bytes, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed(prefix, Z_NO_FLUSH);
  std::string zeros;
  for (int i = 0; i < 512 * 1024; ++i) zeros += "0,";
  for (std::size_t done = 0; done < kPaddingBytes; done += zeros.size()) feed(zeros, Z_NO_FLUSH);
  feed("0" + suffix, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

double residentMiB() {
  std::ifstream status("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  status >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// 0: refused with SyncDataFormatException; 1: accepted; 2: another error.
int readInChild(const std::string& serialized) {
  try {
    qv::schema::SyncDataStructure::fromSerializedString(serialized);
    return 1;
  } catch (const qv::schema::SyncDataFormatException&) {
    return 0;
  } catch (...) {
    return 2;
  }
}

double rawInflateSeconds(const std::string& gzip) {
  const auto start = Clock::now();
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
  stream.avail_in = static_cast<uInt>(gzip.size());
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
  }
  inflateEnd(&stream);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void runBomb(benchmark::State& state, const std::string& prefix, const std::string& suffix) {
  const std::string gzip = gzipBomb(prefix, suffix);
  const std::string serialized = qv::schema::base64Encode(gzip);
  double peakMiB = 0;
  double baseMiB = 0;
  double seconds = 0;
  int refused = 0;
  int runs = 0;
  for (auto _ : state) {
    baseMiB = residentMiB();
    const auto start = Clock::now();
    const pid_t child = fork();
    if (child == 0) _exit(readInChild(serialized));
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    peakMiB = std::max(peakMiB, static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++refused;
    ++runs;
  }
  state.counters["file_kib"] = static_cast<double>(serialized.size()) / 1024.0;
  state.counters["seconds_to_refusal"] = seconds / runs;
  state.counters["child_peak_mib"] = peakMiB;
  state.counters["parent_rss_at_fork_mib"] = baseMiB;
  state.counters["refused"] = refused == runs ? 1 : 0;
  state.counters["ratio_to_raw_inflate"] = (seconds / runs) / rawInflateSeconds(gzip);
}

// Where a row should be.
void BM_BombInTable(benchmark::State& state) {
  runBomb(state, R"({"meta":{"version":6},"changeset":{"epochs":[)", "]}}");
}
BENCHMARK(BM_BombInTable)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// In a member the reader does not keep.
void BM_BombInIgnoredMember(benchmark::State& state) {
  runBomb(state, R"({"meta":{"version":6,"padding":[)", R"(]},"changeset":{}})");
}
BENCHMARK(BM_BombInIgnoredMember)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Before meta, inside a row: the row errors wait for meta, the count does not.
void BM_BombInRowBeforeMeta(benchmark::State& state) {
  runBomb(state, R"({"changeset":{"epochs":[{"list":[)", R"(]}]},"meta":{"version":6}})");
}
BENCHMARK(BM_BombInRowBeforeMeta)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
