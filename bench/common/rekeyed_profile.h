// A re-keyed profile of about 20 MB for the pending-recovery benchmarks: 2,000
// private Epochs (one in a hundred deleted) and an 18 MB file of its own,
// then the local re-key, whose hold names one retained backup.
#pragma once

#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

namespace qv::bench {

inline void seedRekeyedProfile(recovery::test::RekeyWorld& world) {
  constexpr int kPrivateEpochs = 2000;
  constexpr std::size_t kProfileFileBytes = 18u << 20;
  world.unlock();
  for (int i = 0; i < kPrivateEpochs; ++i) world.addSealed("p-" + std::to_string(i), i, i % 100 == 0);
  std::string filler(kProfileFileBytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(filler.data()), static_cast<int>(filler.size()));
  writeFileAtomically(world.profileDir() / "attachments.bin", filler);
  auto preparation = runTask(world.orchestrator->preparePersonalRekey());
  runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
}

// The retained backup's passphrase, as the hold's key bundle keeps it.
inline std::string retainedBackupPassphrase(recovery::test::RekeyWorld& world) {
  const auto state = *runTask(world.hold->inspect()).state;
  const auto bundle = runTask(world.hold->readPendingBundleForRecovery(state.operationId));
  const crypto::ByteView secret = bundle.backupUnlockSecret->bytes();
  return FilesystemKeyStore::formatRecoveryCode(std::vector<std::uint8_t>(secret.begin(), secret.end()));
}

}  // namespace qv::bench
