// ResolvedStorePersist: PersonalResolvedHistoryArtifactStore::persistOrReuse
// of a resolved history of N records into a fresh operation directory (the
// canonical text, one AES-256-GCM seal, the flushed write, the read-back,
// decryption, parsing and the envelope digest again, and the receipt),
// beside the raw floor: one AES-256-GCM seal of the same plaintext bytes and
// one write+fsync of the same file bytes.
//
// ResolvedStoreReopen: reopenAfterRestart of that stored artifact beside one
// read of the file and one AES-256-GCM open of its bytes.
//
// Pairs are timed in the same process; "ratio_to_raw" is the median of the
// per-pair ratios. Each run also reports the process's peak memory (VmHWM)
// and the file's size: one open holds the file, the plaintext, the parsed
// document and the records at once. The receipts live in an in-memory
// secure storage; the files in a temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/uuid.h"
#include "bench/common/paired_ratio.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/aes_gcm.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::recovery;

constexpr char kCandidateDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr char kProfile[] = "p_bench";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const qv::crypto::SecretKey& storeKey() {
  static const qv::crypto::SecretKey key(qv::crypto::Bytes(32, 0x44));
  return key;
}

double peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

PersonalRecoveryResolutionBinding bindingFor(const std::string& operation) {
  return {kProfile,  operation, "principal-1", {"alias-1"}, "backup-1", std::string(64, '1'), std::string(64, '2'),
          std::string(64, '3'), std::string(64, '4'), std::string(64, '5')};
}

// Records as the resolution seals them: a payload of a few hundred bytes.
std::vector<PersonalEncryptedHistoryRecord> recordsOf(int count) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  records.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    PersonalEncryptedHistoryRecord record;
    record.recordId = "rec-" + std::string(8 - id.size(), '0') + id;
    record.canonicalPrincipalId = "principal-1";
    record.ownerAliasId = "alias-1";
    record.start = 1767225600 + i * 60;
    record.end = record.start + 45;
    record.isDeleted = i % 50 == 0;
    record.hlc = "2026-01-01T00:00:00.000Z-0000-node";
    record.nodeId = "node";
    record.modified = record.hlc;
    record.encryptedPayload = "v1." + std::string(360, static_cast<char>('A' + i % 26));
    record.dekId = kCandidateDek;
    record.payloadId = std::string(64, static_cast<char>('a' + i % 6));
    records.push_back(std::move(record));
  }
  return records;
}

class FixedBuilder {
 public:
  explicit FixedBuilder(std::shared_ptr<const PersonalResolvedHistoryArtifact> artifact)
      : artifact_(std::move(artifact)) {}
  qv::Task<PersonalResolvedHistoryArtifact> operator()() const { co_return *artifact_; }

 private:
  std::shared_ptr<const PersonalResolvedHistoryArtifact> artifact_;
};

qv::Task<void> acceptAll(const PersonalResolvedHistoryArtifact&) { co_return; }

PersonalRecoveryResolutionRequest adoptLocal() {
  PersonalRecoveryResolutionRequest request;
  request.mode = PersonalRecoveryResolutionMode::adoptLocal;
  return request;
}

void writeAndSync(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) throw std::runtime_error("write");
    written += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
}

struct World {
  explicit World(int count)
      : storage(std::make_shared<qv::test::InMemorySecureStorage>()),
        store(kProfile, dir.path() / "recovery", storage) {
    records = recordsOf(count);
  }
  std::shared_ptr<const PersonalResolvedHistoryArtifact> artifactFor(const std::string& operation) const {
    return std::make_shared<const PersonalResolvedHistoryArtifact>(bindingFor(operation), kCandidateDek,
                                                                   PersonalRecoveryConflictChoices{},
                                                                   PersonalRecoveryResolutionMode::adoptLocal, records);
  }
  PersonalResolvedHistoryStoredArtifact persist(const std::string& operation) {
    return qv::runTask(store.persistOrReuse(bindingFor(operation), FixedBuilder(artifactFor(operation)), kCandidateDek,
                                            storeKey(), adoptLocal(), acceptAll));
  }

  qv::test::TempDir dir;
  std::shared_ptr<qv::test::InMemorySecureStorage> storage;
  PersonalResolvedHistoryArtifactStore store;
  std::vector<PersonalEncryptedHistoryRecord> records;
};

void BM_ResolvedStorePersist(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  const std::string plaintext = canonicalRecoveryText(world.artifactFor(qv::generateUuidV4())->toJson());
  const qv::crypto::Bytes nonce(qv::crypto::kGcmNonceLength, 7);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  qv::bench::PairedRatio ratio;
  std::uintmax_t fileBytes = 0;
  for (auto _ : state) {
    const std::string operation = qv::generateUuidV4();
    auto start = Clock::now();
    const qv::crypto::Bytes sealed =
        qv::crypto::aes256GcmSeal(storeKey(), nonce, qv::crypto::ByteView(bytes, plaintext.size()), {});
    writeAndSync(world.dir.path() / "raw.bin",
                 std::string(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
    const double raw = secondsSince(start);
    start = Clock::now();
    const PersonalResolvedHistoryStoredArtifact stored = world.persist(operation);
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(stored.receipt.recordCount);
    fileBytes = std::filesystem::file_size(world.store.fileFor(PersonalResolvedHistoryKind::plain, operation));
    // One receipt per profile: the next operation starts from nothing.
    std::filesystem::remove_all(world.dir.path() / "recovery" / operation);
    qv::runTask(world.storage->remove(kResolvedHistoryReceiptKey));
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["file_MiB"] = static_cast<double>(fileBytes) / (1 << 20);
  state.counters["peak_MiB"] = peakMiB();
  ratio.report(state, "ratio_to_raw", 1.0);
}
BENCHMARK(BM_ResolvedStorePersist)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ResolvedStoreReopen(benchmark::State& state) {
  World world(static_cast<int>(state.range(0)));
  const std::string operation = qv::generateUuidV4();
  world.persist(operation);
  const std::filesystem::path file = world.store.fileFor(PersonalResolvedHistoryKind::plain, operation);
  const std::string associatedData =
      recoveryAssociatedData({kResolvedHistoryEnvelopeContract, kProfile, operation});
  qv::bench::PairedRatio ratio;
  for (auto _ : state) {
    auto start = Clock::now();
    const RecoveryArtifactEnvelope envelope = readRecoveryArtifactEnvelope(qv::readFile(file), "bench");
    benchmark::DoNotOptimize(openRecoveryArtifactEnvelope(envelope, storeKey(), associatedData).size());
    const double raw = secondsSince(start);
    start = Clock::now();
    const auto reopened = qv::runTask(world.store.reopenAfterRestart(bindingFor(operation), kCandidateDek,
                                                                     storeKey(), acceptAll));
    const double ours = secondsSince(start);
    benchmark::DoNotOptimize(reopened->receipt.recordCount);
    state.SetIterationTime(ours);
    ratio.add(ours, raw);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
  state.counters["peak_MiB"] = peakMiB();
  // The reader parses the document and recomputes the envelope digest over
  // every record; the raw floor only decrypts.
  ratio.report(state, "ratio_to_raw", 1.0);
}
BENCHMARK(BM_ResolvedStoreReopen)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
