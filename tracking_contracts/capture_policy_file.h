// The capture policy file "capture-policy.json": reading it back into a
// snapshot, and publishing a snapshot so that a reader sees either the old or
// the new file, never a partial one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tracking_contracts/capture_policy_snapshot.h"

namespace qv::tracking {

// Exactly one of snapshot and failure is present. `detail` says what was
// wrong with an unreadable or corrupt file, for diagnostics.
struct CaptureAgentPolicySnapshotLoadResult {
  std::optional<CaptureAgentPolicySnapshot> snapshot{};
  std::optional<CapturePolicyValidationFailure> failure{};
  std::string detail{};
};

// The longest policy file a session reads: far above any real set of privacy
// rules, yet a bound on what a file planted there can make a session read.
inline constexpr std::size_t kCapturePolicyFileLimitBytes = 8 * 1024 * 1024;

class CaptureAgentPolicySnapshotLoader {
 public:
  // "missing" when no file is there, "unreadable" when reading it fails
  // (a symbolic link, a FIFO, a device or any other kind of file than a
  // regular one, or a file longer than kCapturePolicyFileLimitBytes; it is
  // left as it is),
  // "corrupt" for anything that does not decode to a snapshot (a privacy
  // rule whose expression does not compile included). Never throws.
  static CaptureAgentPolicySnapshotLoadResult load(const std::filesystem::path& file);
};

// Writes `bytes` to the sibling "<file>.tmp.<ownerId>.<micros>", flushes it
// to disk and renames it over `file`, then flushes the directory. The file is
// private to the user (0600). FileError on failure; the sibling is removed.
void replaceFileThroughSibling(const std::filesystem::path& file, std::string_view bytes, std::string_view ownerId,
                               std::int64_t micros);

// Validates the snapshot at its generation time against the publisher's
// roots (StateError "capture policy is invalid: <failure name>", nothing
// written; a path that is not UTF-8, which JSON cannot hold, is the
// StateError "capture folder name is not valid UTF-8: " and the path with
// its odd bytes as \xNN), creates the file's missing parent directories (0700) and replaces
// the file with the snapshot's compact JSON.
void publishCapturePolicySnapshot(const std::filesystem::path& file, const CaptureAgentPolicySnapshot& snapshot,
                                  std::string_view ownerId,
                                  const std::optional<std::string>& supportedScreenshotRoot,
                                  const std::string& supportedStorageRoot);

}  // namespace qv::tracking
