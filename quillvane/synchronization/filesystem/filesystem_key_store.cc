#include "quillvane/synchronization/filesystem/filesystem_key_store.h"

#include <glib.h>

#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "base/fs/file_error.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace fs = std::filesystem;
using crypto::KeyWrapRecord;
using OrderedJson = nlohmann::ordered_json;

namespace {

// A wrap file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxWrapFileBytes = 1 << 20;
constexpr char kFailureCode[] = "publication_failed";

fs::path keysDir(const fs::path& root) { return root / ".quillvane" / "keys"; }
fs::path umkDir(const fs::path& root) { return keysDir(root) / "umk"; }

bool isSafeSegment(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void requireSafeSegment(const std::string& segment, const char* what) {
  if (!isSafeSegment(segment)) throw crypto::ArgumentError(std::string("Filesystem wrap ") + what + " is not a safe path segment");
}

bool isLink(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// root/.quillvane/keys/<segments...>: each directory below the root is
// created when missing and must be a real directory, never a link.
fs::path safeDirectory(const fs::path& root, const std::vector<std::string>& segments, bool create) {
  // The root itself is the user's choice and may well be a link.
  if (create) fs::create_directories(root);
  fs::path at = root;
  std::vector<std::string> all{".quillvane", "keys"};
  all.insert(all.end(), segments.begin(), segments.end());
  for (const std::string& segment : all) {
    at /= segment;
    std::error_code error;
    fs::file_status status = fs::symlink_status(at, error);
    if (!fs::exists(status) && create) {
      fs::create_directory(at);
      status = fs::symlink_status(at);
    }
    if (fs::exists(status) && !fs::is_directory(status)) throw crypto::StateError("Filesystem wrap directory is unsafe");
  }
  return at;
}

void requireSafeSegments(const KeyWrapRecord& wrap) {
  requireSafeSegment(wrap.scope, "scope");
  requireSafeSegment(wrap.keyId, "key id");
  requireSafeSegment(wrap.wrapId, "wrap id");
}

fs::path wrapDirectory(const fs::path& root, const KeyWrapRecord& wrap, bool create) {
  requireSafeSegments(wrap);
  return safeDirectory(root, {wrap.scope, wrap.keyId, "wraps"}, create);
}

std::string wrapFileText(const KeyWrapRecord& wrap) { return wrap.toJson().dump(); }

std::optional<OrderedJson> readJsonObject(const fs::path& file) {
  OrderedJson value = OrderedJson::parse(readRegularFile(file, kMaxWrapFileBytes), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Member by member for objects, in order for lists.
bool deeplyEqual(const OrderedJson& a, const OrderedJson& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

bool samePublication(const KeyWrapRecord& a, const KeyWrapRecord& b) {
  return a.wrapId == b.wrapId && a.keyId == b.keyId && a.scope == b.scope && a.wrapType == b.wrapType &&
         a.ciphertext == b.ciphertext && a.workspaceId == b.workspaceId && a.memberUserId == b.memberUserId &&
         a.userId == b.userId && deeplyEqual(a.metadata, b.metadata);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "00000000-0000-0000-0000-000000000000" || lower == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
  const char version = lower[14];
  const char variant = lower[19];
  return version >= '0' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Local time without a zone: milliseconds, and microseconds when not zero.
std::string localTimestamp() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* seconds = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S");
  const int micros = g_date_time_get_microsecond(now);
  std::string text = seconds;
  g_free(seconds);
  g_date_time_unref(now);
  char fraction[16];
  if (micros % 1000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03d", micros / 1000);
  } else {
    std::snprintf(fraction, sizeof fraction, ".%06d", micros);
  }
  return text + fraction;
}

}  // namespace

FilesystemKeyStore::FilesystemKeyStore(std::shared_ptr<SynchronizationBloc> settings,
                                       std::shared_ptr<keys::EpochKeyManager> keys, std::shared_ptr<AppLogger> log)
    : settings_(std::move(settings)), keys_(std::move(keys)), log_(std::move(log)) {}

Task<void> FilesystemKeyStore::writeWrap(fs::path root, KeyWrapRecord wrap) {
  if (wrap.scope == "umk") co_await settings_->assertAutomaticWrapPublicationAllowed();
  folder::executeWithSecureBookmark(root, [&wrap](const fs::path& at) {
    const fs::path dir = wrapDirectory(at, wrap, true);
    writeFileAtomically(dir / (wrap.wrapId + ".json"), wrapFileText(wrap));
  });
}

KeyWrapRecord FilesystemKeyStore::readExactWrap(const fs::path& root, const KeyWrapRecord& wrap) const {
  return folder::executeWithSecureBookmark(root, [&wrap](const fs::path& at) {
    const fs::path file = wrapDirectory(at, wrap, false) / (wrap.wrapId + ".json");
    std::error_code error;
    if (!fs::exists(fs::symlink_status(file, error))) throw crypto::StateError("Filesystem wrap read-back is missing");
    std::optional<OrderedJson> value = readJsonObject(file);
    if (!value) throw crypto::FormatError("Malformed filesystem wrap read-back");
    return KeyWrapRecord::fromJson(*value);
  });
}

Task<KeyWrapRecord> FilesystemKeyStore::publishWrap(fs::path root, KeyWrapRecord wrap) {
  if (wrap.scope == "umk") co_await settings_->assertAutomaticWrapPublicationAllowed();
  // A wrap that names no safe place is refused before anything is marked.
  requireSafeSegments(wrap);
  co_await keys_->markWrapPublicationPending(wrap.wrapId, kTarget);
  std::optional<KeyWrapRecord> readBack;
  std::exception_ptr failure;
  try {
    co_await writeWrap(root, wrap);
    readBack = readExactWrap(root, wrap);
    if (!samePublication(*readBack, wrap)) {
      throw crypto::StateError("Filesystem wrap read-back did not match publication");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await keys_->markWrapPublicationFailed(wrap.wrapId, kFailureCode, kTarget);
    std::rethrow_exception(failure);
  }
  co_await keys_->markWrapPublicationVerified(wrap.wrapId, kTarget);
  co_return *readBack;
}

std::vector<KeyWrapRecord> FilesystemKeyStore::loadUmkWraps(const fs::path& root) const {
  return folder::executeWithSecureBookmark(root, [this](const fs::path& at) {
    std::vector<KeyWrapRecord> wraps;
    const fs::path umk = umkDir(at);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(umk, error))) return wraps;
    for (const fs::directory_entry& keyDir : fs::directory_iterator(umk)) {
      if (!keyDir.is_directory() || keyDir.is_symlink()) continue;
      const fs::path wrapsDir = keyDir.path() / "wraps";
      const fs::file_status status = fs::symlink_status(wrapsDir, error);
      if (!fs::is_directory(status)) continue;
      for (const fs::directory_entry& file : fs::directory_iterator(wrapsDir)) {
        if (file.path().extension() != ".json") continue;
        try {
          std::optional<OrderedJson> value = readJsonObject(file.path());
          if (!value) throw crypto::FormatError("not a JSON object");
          KeyWrapRecord wrap = KeyWrapRecord::fromJson(*value);
          if (wrap.scope == "umk" && !wrap.keyId.empty()) wraps.push_back(std::move(wrap));
        } catch (const std::exception& failure) {
          log_->trace("Failed to parse wrap file " + file.path().string() + ": " + failure.what());
        }
      }
    }
    return wraps;
  });
}

KeyWrapRecord FilesystemKeyStore::fetchUmkWrapByWrapId(const fs::path& root, const std::string& wrapId) const {
  std::vector<KeyWrapRecord> matching;
  for (KeyWrapRecord& wrap : loadUmkWraps(root)) {
    if (wrap.wrapId == wrapId) matching.push_back(std::move(wrap));
  }
  if (matching.size() > 1) throw crypto::StateError("Filesystem access method identity is ambiguous");
  if (matching.empty()) throw crypto::StateError("Filesystem access method is missing");
  return std::move(matching.front());
}

Task<void> FilesystemKeyStore::revokeWrap(fs::path root, KeyWrapRecord wrap) {
  if (wrap.scope == "umk") co_await settings_->assertAutomaticWrapPublicationAllowed();
  if (!isUuidText(wrap.wrapId)) throw crypto::ArgumentError("wrap_id must be a UUID");
  folder::executeWithSecureBookmark(root, [&wrap](const fs::path& at) {
    const fs::path umk = umkDir(at);
    std::error_code error;
    const fs::file_status rootStatus = fs::symlink_status(umk, error);
    if (!fs::exists(rootStatus)) return;
    if (!fs::is_directory(rootStatus) || isLink(umk.parent_path()) || isLink(umk.parent_path().parent_path())) {
      throw crypto::StateError("Filesystem access method root is unsafe");
    }
    std::vector<fs::path> candidates;
    for (const fs::directory_entry& keyDir : fs::directory_iterator(umk)) {
      const fs::path wrapsDir = keyDir.path() / "wraps";
      const fs::file_status wrapsStatus = fs::symlink_status(wrapsDir, error);
      if (!fs::exists(wrapsStatus)) continue;
      if (!fs::is_directory(wrapsStatus)) throw crypto::StateError("Filesystem access method directory is unsafe");
      const fs::path file = wrapsDir / (wrap.wrapId + ".json");
      const fs::file_status fileStatus = fs::symlink_status(file, error);
      if (!fs::exists(fileStatus)) continue;
      if (!fs::is_regular_file(fileStatus)) throw crypto::StateError("Filesystem access method file is unsafe");
      std::optional<OrderedJson> value;
      try {
        value = readJsonObject(file);
      } catch (const std::exception&) {
        throw crypto::StateError("Filesystem access method is malformed");
      }
      if (!value) throw crypto::StateError("Filesystem access method is malformed");
      const auto id = value->find("wrap_id");
      if (id != value->end() && id->is_string() && id->get<std::string>() == wrap.wrapId) candidates.push_back(file);
    }
    if (candidates.empty()) return;
    if (candidates.size() > 1) throw crypto::StateError("Filesystem access method identity is ambiguous");
    fs::remove(candidates.front());
    if (fs::exists(fs::symlink_status(candidates.front(), error))) {
      throw crypto::StateError("Filesystem access method removal was not verified");
    }
  });
}

Task<void> FilesystemKeyStore::writeLatestPointer(fs::path root, std::string keyId) {
  co_await settings_->assertAutomaticWrapPublicationAllowed();
  folder::executeWithSecureBookmark(root, [&keyId](const fs::path& at) {
    const fs::path dir = safeDirectory(at, {"umk"}, true);
    const OrderedJson pointer = {{"v", 1}, {"active_kid", keyId}, {"updated_at", localTimestamp()}};
    writeFileAtomically(dir / "latest.json", pointer.dump());
  });
}

Task<void> FilesystemKeyStore::publishConfirmed(fs::path root, KeyWrapRecord wrap) {
  const KeyWrapRecord answer = co_await publishWrap(std::move(root), wrap);
  if (answer.wrapId != wrap.wrapId || answer.ciphertext != wrap.ciphertext) {
    throw crypto::StateError("Filesystem wrap acknowledgement did not match");
  }
}

Task<void> FilesystemKeyStore::copyStoredRecoveryWrapsToFilesystem() {
  const std::string root = settings_->getSyncRoot();
  if (root.empty()) co_return;
  co_await keys_->warmup();
  const std::vector<KeyWrapRecord> wraps = co_await keys_->getWrapsNeedingFilesystemSync();
  if (wraps.empty()) {
    log_->trace("No stored recovery wraps to copy to filesystem");
    co_return;
  }
  for (const KeyWrapRecord& wrap : wraps) {
    std::exception_ptr failure;
    try {
      co_await publishConfirmed(root, wrap);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log_->trace("Failed to copy wrap " + wrap.wrapId + " to filesystem: " + describeError(failure));
    } else {
      log_->trace("Copied " + wrap.scope + "/" + wrap.wrapType + " wrap " + wrap.wrapId + " to filesystem");
    }
  }
  for (const KeyWrapRecord& wrap : wraps) {
    if (wrap.scope != "umk") continue;
    std::exception_ptr failure;
    try {
      co_await writeLatestPointer(root, wrap.keyId);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) log_->trace("Failed to write latest pointer: " + describeError(failure));
    break;
  }
}

Task<void> FilesystemKeyStore::publishStoredRecoveryWrapsToFilesystem(ServiceContainer& container, keys::EpochKeyManager& keys,
                                                                      std::optional<std::string> currentKeyId,
                                                                      fs::path root) {
  std::shared_ptr<AppLogger> log = resolveLoggerOrFallback();
  std::exception_ptr failure;
  try {
    const std::vector<KeyWrapRecord> wraps = co_await keys.getStoredRecoveryWraps();
    if (!wraps.empty()) {
      std::shared_ptr<FilesystemKeyStore> store = container.resolve<FilesystemKeyStore>();
      log->trace("[Filesystem Sync] Writing " + std::to_string(wraps.size()) + " stored recovery wrap(s) to filesystem");
      bool currentPresent = false;
      for (const KeyWrapRecord& wrap : wraps) {
        std::exception_ptr wrapFailure;
        try {
          co_await store->publishConfirmed(root, wrap);
        } catch (...) {
          wrapFailure = std::current_exception();
        }
        if (wrapFailure) {
          log->trace("[Filesystem Sync] Failed to write recovery wrap " + wrap.wrapId + ": " + describeError(wrapFailure));
          continue;
        }
        log->trace("[Filesystem Sync] Wrote recovery wrap " + wrap.wrapId);
        if (wrap.scope == "umk" && currentKeyId && wrap.keyId == *currentKeyId) currentPresent = true;
      }
      if (currentKeyId && currentPresent) co_await store->writeLatestPointer(root, *currentKeyId);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log->trace("[Filesystem Sync] Failed to write recovery wraps: " + describeError(failure));
}

std::string FilesystemKeyStore::formatRecoveryCode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string code;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t written = 0;
  auto put = [&](std::uint32_t index) {
    code += kAlphabet[index & 31];
    if (++written % 4 == 0) code += '-';
  };
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      put(buffer >> (bits - 5));
      bits -= 5;
    }
  }
  if (bits > 0) put(buffer << (5 - bits));
  if (!code.empty() && code.back() == '-') code.pop_back();
  return code;
}

}  // namespace qv
