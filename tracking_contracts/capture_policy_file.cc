#include "tracking_contracts/capture_policy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "base/fs/private_paths.h"
#include "base/text/utf8.h"
#include "tracking_contracts/envelope_text.h"
#include "tracking_contracts/errors.h"

namespace qv::tracking {
namespace {

CaptureAgentPolicySnapshotLoadResult failed(CapturePolicyValidationFailure failure, std::string detail) {
  return CaptureAgentPolicySnapshotLoadResult{std::nullopt, failure, std::move(detail)};
}

// Each byte that is not part of well-formed UTF-8 as \xNN.
std::string withInvalidBytesEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length > 0) {
      out += text.substr(at, length);
      at += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[at++]);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// The file is JSON, which holds only UTF-8: a folder whose name is not is
// refused by name rather than deep inside the encoder.
void requireUtf8Paths(const CaptureAgentPolicySnapshot& snapshot) {
  for (const std::string* path : {&snapshot.storageRoot, &snapshot.rawJournalPath, &snapshot.screenshotCacheRoot,
                                  &snapshot.screenshotIndexPath}) {
    if (!isValidUtf8(*path)) {
      throw StateError("capture folder name is not valid UTF-8: " + withInvalidBytesEscaped(*path));
    }
  }
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

CaptureAgentPolicySnapshotLoadResult CaptureAgentPolicySnapshotLoader::load(const std::filesystem::path& file) {
  std::error_code error;
  // The name itself, not what a link there points to: a link is refused
  // below, even one whose target is missing.
  std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return failed(CapturePolicyValidationFailure::missing, "no capture policy file at " + file.string());
  }
  std::string text;
  try {
    text = readRegularFile(file, kCapturePolicyFileLimitBytes);
  } catch (const FileError& readError) {
    return failed(CapturePolicyValidationFailure::unreadable, readError.what());
  }
  try {
    Json json = Json::parse(text);
    return CaptureAgentPolicySnapshotLoadResult{CaptureAgentPolicySnapshot::fromJson(json), std::nullopt, ""};
  } catch (const std::exception& decodeError) {
    return failed(CapturePolicyValidationFailure::corrupt, decodeError.what());
  }
}

void replaceFileThroughSibling(const std::filesystem::path& file, std::string_view bytes, std::string_view ownerId,
                               std::int64_t micros) {
  std::filesystem::path sibling = file;
  sibling += ".tmp." + std::string(ownerId) + "." + std::to_string(micros);
  int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("create", sibling, errno);
  try {
    writeAll(fd, bytes, sibling);
    if (::fchmod(fd, 0600) != 0) throw FileError("set the mode of", sibling, errno);
    if (::fsync(fd) != 0) throw FileError("sync", sibling, errno);
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) throw FileError("close", sibling, errno);
    if (::rename(sibling.c_str(), file.c_str()) != 0) throw FileError("replace", file, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(sibling.c_str());
    throw;
  }
  syncDirectory(file.parent_path());
}

void publishCapturePolicySnapshot(const std::filesystem::path& file, const CaptureAgentPolicySnapshot& snapshot,
                                  std::string_view ownerId,
                                  const std::optional<std::string>& supportedScreenshotRoot,
                                  const std::string& supportedStorageRoot) {
  requireUtf8Paths(snapshot);
  CapturePolicyValidationResult validation =
      snapshot.validate(snapshot.generatedAt, supportedScreenshotRoot, supportedStorageRoot);
  if (!validation.isValid()) {
    throw StateError("capture policy is invalid: " + std::string(enumName(*validation.failure)));
  }
  ::qv::createPrivateDirectories(file.parent_path());
  replaceFileThroughSibling(file, snapshot.toJson().dump(), ownerId, snapshot.generatedAt.micros());
}

}  // namespace qv::tracking
