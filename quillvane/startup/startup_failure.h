// StartupFailure: the classified outcome of a failed start, and the two rule
// tables that turn an error of the credential phase or of the service
// container set-up into one. Classification takes any error and never fails.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/env/environment.h"

namespace qv {

enum class StartupFailure {
  credentialStorage,
  credentialStorageSetup,
  credentialStorageCancelled,
  credentialStorageTimeout,
  credentialStorageUnavailable,
  snapPasswordManagerDisconnected,
  snapProfileAccess,
  macosLoginKeychainInteractionRequired,
  initialization,
  // Another Quillvane process holds the data folder.
  dataRootInUse,
  // A close request ended start-up before the set-up began; never shown.
  abandoned,
};

std::string_view toString(StartupFailure failure);

// Desktop credential storage readiness and the credential access probe.
StartupFailure classifyCredentialPhaseFailure(const std::exception_ptr& error) noexcept;
// The service container set-up; the environment tells the snap storage root.
StartupFailure classifySetupPhaseFailure(const std::exception_ptr& error,
                                         const Environment& environment) noexcept;

// Running as the application's own snap: SNAP_NAME is "quillvane" and SNAP is
// set and not empty.
bool isQuillvaneSnap(const Environment& environment);
// The snap's real configuration directory for the application (normalised
// SNAP_REAL_HOME + "/.config/quillvane"), only inside the application's snap
// and when SNAP_REAL_HOME is absolute.
std::optional<std::filesystem::path> snapStorageRoot(const Environment& environment);

}  // namespace qv
