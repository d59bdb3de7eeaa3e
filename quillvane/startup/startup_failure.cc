#include "quillvane/startup/startup_failure.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/async/errors.h"
#include "base/fs/file_error.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/data_root_lock.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/startup/error_match.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using startup_detail::errorAs;
using startup_detail::errorIsAny;

constexpr int kLoginKeychainInteractionNotAllowed = -25308;

std::optional<std::string> platformCode(const std::exception_ptr& error) {
  const auto* platform = errorAs<platform::PlatformException>(error);
  if (platform == nullptr) return std::nullopt;
  return platform->code();
}

bool keychainInteractionRequired(const std::exception_ptr& error) {
  const auto* platform = errorAs<platform::PlatformException>(error);
  return platform != nullptr && platform->code() == "Unexpected security result code" &&
         platform->details().is_number() && platform->details() == kLoginKeychainInteractionNotAllowed;
}

// Lexically normal, without a trailing separator.
fs::path normalised(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool isWithin(const fs::path& path, const fs::path& root) {
  const fs::path candidate = normalised(path);
  auto [root_end, unused] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
  return root_end == root.end();
}

struct FileFailure {
  int errorNumber;
  fs::path path;
};

std::optional<FileFailure> fileFailure(const std::exception_ptr& error) {
  if (const auto* file = errorAs<FileError>(error)) return FileFailure{file->errorNumber(), file->path()};
  if (const auto* file = errorAs<fs::filesystem_error>(error)) {
    const std::error_category& category = file->code().category();
    if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
    return FileFailure{file->code().value(), file->path1()};
  }
  return std::nullopt;
}

bool snapProfileAccessDeniedUnguarded(const std::exception_ptr& error, const Environment& environment) {
  std::optional<fs::path> root = snapStorageRoot(environment);
  if (!root) return false;
  std::optional<FileFailure> failure = fileFailure(error);
  if (!failure || (failure->errorNumber != EACCES && failure->errorNumber != EPERM)) return false;
  if (failure->path.empty() || !failure->path.is_absolute()) return false;
  return isWithin(failure->path, *root);
}

bool snapProfileAccessDenied(const std::exception_ptr& error, const Environment& environment) {
  try {
    return snapProfileAccessDeniedUnguarded(error, environment);
  } catch (...) {
    // An environment or path that cannot be read is no snap profile path.
    return false;
  }
}

}  // namespace

std::string_view toString(StartupFailure failure) {
  switch (failure) {
    case StartupFailure::credentialStorage: return "credentialStorage";
    case StartupFailure::credentialStorageSetup: return "credentialStorageSetup";
    case StartupFailure::credentialStorageCancelled: return "credentialStorageCancelled";
    case StartupFailure::credentialStorageTimeout: return "credentialStorageTimeout";
    case StartupFailure::credentialStorageUnavailable: return "credentialStorageUnavailable";
    case StartupFailure::snapPasswordManagerDisconnected: return "snapPasswordManagerDisconnected";
    case StartupFailure::snapProfileAccess: return "snapProfileAccess";
    case StartupFailure::macosLoginKeychainInteractionRequired: return "macosLoginKeychainInteractionRequired";
    case StartupFailure::initialization: return "initialization";
    case StartupFailure::dataRootInUse: return "dataRootInUse";
    case StartupFailure::abandoned: return "abandoned";
  }
  return "unknown";
}

StartupFailure classifyCredentialPhaseFailure(const std::exception_ptr& error) noexcept {
  using namespace secret_service;
  if (errorIsAny<LinuxSecretServiceUnlockCancelled>(error)) return StartupFailure::credentialStorageCancelled;
  if (errorIsAny<LinuxSnapPasswordManagerDisconnected>(error)) return StartupFailure::snapPasswordManagerDisconnected;
  if (errorIsAny<LinuxSecretServiceUnavailable>(error)) return StartupFailure::credentialStorageUnavailable;
  if (errorIsAny<LinuxSecretServiceSetupException>(error)) return StartupFailure::credentialStorageSetup;
  if (errorIsAny<TimeoutError>(error)) return StartupFailure::credentialStorageTimeout;
  try {
    std::optional<std::string> code = platformCode(error);
    if (code == "KeyringUnlockCancelled") return StartupFailure::credentialStorageCancelled;
    if (code == "KeyringLocked") return StartupFailure::credentialStorageSetup;
    if (keychainInteractionRequired(error)) return StartupFailure::macosLoginKeychainInteractionRequired;
  } catch (...) {
    // Out of memory while copying a code: fall through to the general outcome.
  }
  return StartupFailure::credentialStorage;
}

StartupFailure classifySetupPhaseFailure(const std::exception_ptr& error, const Environment& environment) noexcept {
  try {
    if (errorIsAny<DataRootInUseError>(error)) return StartupFailure::dataRootInUse;
    if (keychainInteractionRequired(error)) return StartupFailure::macosLoginKeychainInteractionRequired;
    if (snapProfileAccessDenied(error, environment)) return StartupFailure::snapProfileAccess;
    std::optional<std::string> code = platformCode(error);
    if (code == "KeyringUnlockCancelled") return StartupFailure::credentialStorageCancelled;
    if (code == "KeyringLocked") return StartupFailure::credentialStorageSetup;
    if (code == "Libsecret error" || code == "StorageError" || code == "SecretNotFound") {
      return StartupFailure::credentialStorage;
    }
  } catch (...) {
    // Out of memory while copying a code: fall through to the general outcome.
  }
  return StartupFailure::initialization;
}

bool isQuillvaneSnap(const Environment& environment) {
  std::optional<std::string> snap = environment.get("SNAP");
  return environment.get("SNAP_NAME") == "quillvane" && snap.has_value() && !snap->empty();
}

std::optional<fs::path> snapStorageRoot(const Environment& environment) {
  if (!isQuillvaneSnap(environment)) return std::nullopt;
  std::optional<std::string> real_home = environment.get("SNAP_REAL_HOME");
  if (!real_home || real_home->empty() || real_home->front() != '/') return std::nullopt;
  return normalised(fs::path(*real_home + "/.config/quillvane"));
}

}  // namespace qv
