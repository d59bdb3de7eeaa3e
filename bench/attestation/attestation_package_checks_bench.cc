// AttestationPackageChecks: one whole source-package attestation (prepare,
// challenge, commit, read-back against the loopback backend) of a re-keyed
// profile of about 20 MB, beside one DesktopStateBackupCodec decrypt of the
// same backup, timed in pairs in the same run. The attestation checks the
// package before and after every step; only the first check verifies it in
// full (two decrypts), the others hash the hold and the replicas, so its
// floor is two decrypts. "ratio_to_decrypt" is the median of the per-pair
// ratios; "full_checks" the full verifications a run made; "loop_stall_ms"
// the longest stretch the event loop went without a turn.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/uuid.h"
#include "bench/common/paired_ratio.h"
#include "bench/common/rekeyed_profile.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_coordinator.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/x25519.h"
#include "testing/loop_stall_watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::recovery::test::RekeyWorld;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts the full package verifications.
class CountingBackups final : public qv::recovery::LocalRecoverySourceBackupService {
 public:
  using LocalRecoverySourceBackupService::LocalRecoverySourceBackupService;
  qv::Task<qv::recovery::PersonalRecoverySourcePackageBinding> buildSourcePackageBindingAfterRestart(
      std::string principal, fs::path databasePath) override {
    ++builds;
    return LocalRecoverySourceBackupService::buildSourcePackageBindingAfterRestart(std::move(principal),
                                                                                   std::move(databasePath));
  }
  int builds = 0;
};

// The account's copy of the source UMK's key pair, as the server keeps it.
void seedSourceKeypair(RekeyWorld& world, qv::test::FakeBackend& backend) {
  const auto state = *qv::runTask(world.hold->inspect()).state;
  const auto bundle = qv::runTask(world.hold->readPendingBundleForRecovery(state.operationId));
  const qv::crypto::X25519KeyPair keypair = qv::crypto::generateX25519KeyPair(qv::crypto::SecureRandom::instance());
  qv::crypto::Bytes iv(12);
  qv::crypto::SecureRandom::instance().fill(iv);
  backend.seedUmkKeypair({{"id", qv::generateUuidV4()},
                          {"user_id", qv::recovery::test::kPrincipal},
                          {"umk_key_id", bundle.sourceUmkKeyId},
                          {"alg", "X25519"},
                          {"public_key", qv::access::b64UrlNoPad(keypair.publicKey)},
                          {"private_key_wrap",
                           qv::crypto::wrapUmkKeypairPrivateKey(keypair.privateKey, bundle.sourceUmk, iv,
                                                                bundle.sourceUmkKeyId, qv::recovery::test::kPrincipal)},
                          {"generation", 1},
                          {"metadata", {{"alg", "X25519"}}}});
}

void BM_AttestationPackageChecks(benchmark::State& state) {
  RekeyWorld world;
  qv::bench::seedRekeyedProfile(world);
  if (world.backups().size() != 1) {
    state.SkipWithError("the re-key left no single backup");
    return;
  }
  const fs::path backup = world.backups().front();
  const std::string passphrase = qv::bench::retainedBackupPassphrase(world);
  auto journals = std::make_shared<qv::journals::PersonalRecoverySourceAttestationJournalStore>(world.profileId(),
                                                                                                world.storage);
  qv::bench::PairedRatio ratio;
  double decryptSeconds = 0;
  double longestStall = 0;
  int fullChecks = 0;
  int pairs = 0;
  for (auto _ : state) {
    // A fresh server and no journal: every iteration attests from the start.
    qv::access::test::PortalApiWorld portal(qv::recovery::test::kPrincipal);
    portal.backend().enablePortalKeys(qv::recovery::test::kPrincipal);
    portal.backend().enableSourcePackageAttestation(qv::recovery::test::kPrincipal);
    seedSourceKeypair(world, portal.backend());
    qv::runTask(journals->clear());
    auto backups = std::make_shared<CountingBackups>(world.hold, world.dataRoot() / "backups", world.temporary());
    qv::authority::PersonalRecoverySourceAttestationCollaborators with;
    with.api = portal.api();
    with.remote = std::make_shared<qv::KeyWrapRemoteService>(with.api, world.logger);
    with.keyManager = world.keyManager;
    with.hold = world.hold;
    with.backups = backups;
    with.journals = journals;
    with.canonicalPrincipalId = qv::recovery::test::kPrincipal;
    with.databasePath = world.profileDir() / "local.sqlite";
    auto coordinator = std::make_shared<qv::authority::PersonalRecoverySourceAttestationCoordinator>(std::move(with));

    // The raw side: one read and decrypt of the same file.
    auto start = Clock::now();
    const qv::backup::DesktopStateBackupPayload payload =
        qv::backup::DesktopStateBackupCodec().decrypt(qv::readFile(backup), passphrase);
    benchmark::DoNotOptimize(payload.files.size());
    const double raw = secondsSince(start);

    qv::testing::LoopStallWatch stalls;
    start = Clock::now();
    const qv::authority::PersonalRecoverySourceAttestationResult result = qv::runTask(coordinator->startAttestation());
    const double ours = secondsSince(start);
    longestStall = std::max(longestStall, stalls.longestMs());
    benchmark::DoNotOptimize(result.receipt.size());
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
    decryptSeconds += raw;
    fullChecks = std::max(fullChecks, backups->builds);
    ++pairs;
  }
  state.counters["backup_MiB"] = static_cast<double>(fs::file_size(backup)) / (1 << 20);
  if (pairs > 0) state.counters["decrypt_ms"] = decryptSeconds / pairs * 1000.0;
  state.counters["full_checks"] = fullChecks;
  state.counters["loop_stall_ms"] = longestStall;
  ratio.report(state, "ratio_to_decrypt", 2.0);
}
BENCHMARK(BM_AttestationPackageChecks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
