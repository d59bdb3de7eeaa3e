// The checks through which the access and recovery flows decide whether the
// key manager may change personal key material. A check completes to allow
// and fails (with any error) to refuse; the refusal reaches the caller of the
// key-manager operation unchanged. Every one is optional.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane_schema/database/database.h"

namespace qv::keys {

using PersonalKeyCheck = std::function<Task<void>()>;
// (recovery operation id, UMK key id or DEK id)
using RecoveryBoundKeyCheck = std::function<Task<void>(std::string operationId, std::string keyId)>;
// (set-up request id, UMK key id, DEK id)
using SetupImportKeyCheck =
    std::function<Task<void>(std::string setupRequestId, std::string umkKeyId, std::string dekId)>;

struct EpochKeyManagerOptions {
  std::shared_ptr<schema::Database> database = {};
  PersonalKeyCheck personalDekStorageGuard = {};
  // personalDekStorageGuard when not given.
  PersonalKeyCheck personalDekReadCacheGuard = {};
  RecoveryBoundKeyCheck personalRecoveryCandidateStorageGuard = {};
  RecoveryBoundKeyCheck personalRecoveryCandidateUmkGuard = {};
  RecoveryBoundKeyCheck personalRecoverySourceUmkGuard = {};
  RecoveryBoundKeyCheck personalRecoverySourceDekGuard = {};
  SetupImportKeyCheck personalSetupImportGuard = {};
  // Always available when not given.
  std::function<bool()> personalDekSourceAvailable = {};
  std::function<std::string()> personalDekRecoveryGeneration = {};
};

}  // namespace qv::keys
