// FilesystemKeyStore: the Access Code and Access Password wraps of the user
// master key (and of other keys when asked) as JSON files under the chosen
// root's ".quillvane/keys/<scope>/<key id>/wraps/<wrap id>.json", so that
// another device seeing the same folder can unlock with the user's code or
// password. A publication is read back exactly before it counts, and its
// state is recorded in the key manager under the target "filesystem".
//
// Wraps come from the server and from other devices: scope, key id and wrap
// id become path segments only when each is one plain name, and no directory
// on the way from the root to a wrap file may be a link; otherwise nothing is
// written. Every file goes through a dot-named temporary sibling, so a reader
// never sees half a wrap. The store keeps no state; the folder is the state.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv {

class AppLogger;
class ServiceContainer;
class SynchronizationBloc;
namespace keys {
class EpochKeyManager;
}

class FilesystemKeyStore {
 public:
  // The key manager's target name for this store.
  static constexpr const char* kTarget = "filesystem";

  FilesystemKeyStore(std::shared_ptr<SynchronizationBloc> settings, std::shared_ptr<keys::EpochKeyManager> keys,
                     std::shared_ptr<AppLogger> log);

  Task<void> writeWrap(std::filesystem::path root, crypto::KeyWrapRecord wrap);
  // The wrap as read back; raises when it is missing, malformed or differs.
  Task<crypto::KeyWrapRecord> publishWrap(std::filesystem::path root, crypto::KeyWrapRecord wrap);
  // Unreadable wrap files are skipped with a trace line.
  std::vector<crypto::KeyWrapRecord> loadUmkWraps(const std::filesystem::path& root) const;
  crypto::KeyWrapRecord fetchUmkWrapByWrapId(const std::filesystem::path& root, const std::string& wrapId) const;
  // Returns normally exactly when no UMK wrap file with the wrap's id is left.
  Task<void> revokeWrap(std::filesystem::path root, crypto::KeyWrapRecord wrap);
  Task<void> writeLatestPointer(std::filesystem::path root, std::string keyId);

  // The stored wraps not yet verified in the folder, into the current root.
  Task<void> copyStoredRecoveryWrapsToFilesystem();
  // Every stored recovery wrap into `root`; never fails.
  static Task<void> publishStoredRecoveryWrapsToFilesystem(ServiceContainer& container, keys::EpochKeyManager& keys,
                                                           std::optional<std::string> currentKeyId,
                                                           std::filesystem::path root);

  // RFC 4648 base32 without padding, a "-" after every fourth character.
  static std::string formatRecoveryCode(const std::vector<std::uint8_t>& bytes);

 private:
  crypto::KeyWrapRecord readExactWrap(const std::filesystem::path& root, const crypto::KeyWrapRecord& wrap) const;
  // Publishes and checks the answer against the wrap's id and ciphertext.
  Task<void> publishConfirmed(std::filesystem::path root, crypto::KeyWrapRecord wrap);

  std::shared_ptr<SynchronizationBloc> settings_;
  std::shared_ptr<keys::EpochKeyManager> keys_;
  std::shared_ptr<AppLogger> log_;
};

}  // namespace qv
