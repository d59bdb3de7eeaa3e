// SourcePackageBinding: buildSourcePackageBindingAfterRestart on a profile of
// about 20 MB (a re-keyed profile with 2,000 private Epochs and an 18 MB
// file of its own), beside one DesktopStateBackupCodec decrypt of the same
// backup file, timed in pairs in the same run on the same files. The binding
// reopens and decrypts the backup twice (history, then identity), so its
// floor is two decrypts; "ratio_to_decrypt" is the median of the per-pair
// ratios (pair_min, pair_max their spread). "loop_stall_ms" is the longest
// stretch the event loop went without a turn during the binding: the key
// derivation, decryption, hashing and the SQLite copy run off the loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "bench/common/paired_ratio.h"
#include "bench/common/rekeyed_profile.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/loop_stall_watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::recovery::test::RekeyWorld;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SourcePackageBinding(benchmark::State& state) {
  RekeyWorld world;
  qv::bench::seedRekeyedProfile(world);
  if (world.backups().size() != 1) {
    state.SkipWithError("the re-key left no single backup");
    return;
  }
  const fs::path backup = world.backups().front();
  const std::string passphrase = qv::bench::retainedBackupPassphrase(world);
  qv::recovery::LocalRecoverySourceBackupService service(world.hold, world.dataRoot() / "backups", world.temporary());
  qv::bench::PairedRatio ratio;
  double decryptSeconds = 0;
  double longestStall = 0;
  int pairs = 0;
  for (auto _ : state) {
    // The raw side: one read and decrypt of the same file.
    auto start = Clock::now();
    const qv::backup::DesktopStateBackupPayload payload =
        qv::backup::DesktopStateBackupCodec().decrypt(qv::readFile(backup), passphrase);
    benchmark::DoNotOptimize(payload.files.size());
    const double raw = secondsSince(start);

    qv::testing::LoopStallWatch stalls;
    start = Clock::now();
    const qv::recovery::PersonalRecoverySourcePackageBinding binding = qv::runTask(
        service.buildSourcePackageBindingAfterRestart(qv::recovery::test::kPrincipal, world.profileDir() / "local.sqlite"));
    const double ours = secondsSince(start);
    longestStall = std::max(longestStall, stalls.longestMs());
    benchmark::DoNotOptimize(binding.aliasSet.size());
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
    decryptSeconds += raw;
    ++pairs;
  }
  state.counters["backup_MiB"] = static_cast<double>(fs::file_size(backup)) / (1 << 20);
  if (pairs > 0) state.counters["decrypt_ms"] = decryptSeconds / pairs * 1000.0;
  state.counters["loop_stall_ms"] = longestStall;
  ratio.report(state, "ratio_to_decrypt", 2.0);
}
BENCHMARK(BM_SourcePackageBinding)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
