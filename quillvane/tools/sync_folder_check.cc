// Prints what a shared sync folder holds, as this build's folder sync sees it:
// each change file (writer, clock value, container version or "unreadable"),
// each node directory (leader or follower, the timestamp of the key it was
// given), and whether a reset of the folder would be allowed.
//
//   sync_folder_check ROOT [--key-file FILE]
//
// FILE holds a sync key as secure storage keeps it: {"timestamp":..,"key":".."}.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/atomic_file.h"
#include "quillvane/synchronization/filesystem/change_file.h"
#include "quillvane/synchronization/filesystem/folder_key_files.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

struct Verdict {
  bool allVersionsKnown = true;
  bool canReset = false;
  std::optional<std::string> refusal;
};

class NullSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view) override {}
};

std::optional<std::int64_t> inspectChangeFile(const fs::path& file, const folder::StoredSymmetricKey* key) {
  std::string name = file.filename().string();
  std::string writer = "?";
  std::string hlc = "?";
  try {
    crdt::Hlc decoded = folder::changeFileHlc(file);
    writer = decoded.nodeId();
    hlc = decoded.toString();
  } catch (const std::exception&) {
  }
  std::optional<std::int64_t> version;
  try {
    version = folder::storedFilesystemSyncSchemaVersion(readRegularFile(file, folder::kMaxChangeFileBytes), key);
  } catch (const std::exception&) {
  }
  std::cout << "change " << name << " writer=" << writer << " hlc=" << hlc
            << " version=" << (version ? std::to_string(*version) : "unreadable") << "\n";
  return version;
}

void printNode(const fs::path& dir, AppLogger& log) {
  std::string name = dir.filename().string();
  bool follower = fs::exists(folder::publicKeyFilePath(dir, name));
  std::string key = "none";
  try {
    if (auto keyFile = folder::getSymmetricKeyFile(dir, name, log)) key = std::to_string(keyFile->timestamp);
  } catch (const std::exception&) {
    key = "unreadable";
  }
  std::cout << "node " << name << " role=" << (follower ? "follower" : "leader") << " key=" << key << "\n";
}

int run(const fs::path& root, const std::optional<folder::StoredSymmetricKey>& key) {
  std::shared_ptr<AppLogger> log = std::make_shared<AppLogger>(LogLevel::error, std::make_shared<NullSink>());
  fs::path dir = folder::syncPath(root);
  if (!fs::is_directory(dir)) {
    std::cout << "no sync directory at " << dir.string() << "\nverdict: reset not allowed\n";
    return 0;
  }
  std::vector<fs::path> files;
  std::vector<fs::path> nodes;
  bool unencryptedLog = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      if (name.starts_with("log_")) unencryptedLog = true;
      else nodes.push_back(entry.path());
    } else if (entry.is_regular_file() && !name.starts_with(".")) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::sort(nodes.begin(), nodes.end());

  Verdict verdict;
  verdict.canReset = unencryptedLog;
  for (const fs::path& file : files) {
    std::optional<std::int64_t> version = inspectChangeFile(file, key ? &*key : nullptr);
    if (!version) {
      verdict.allVersionsKnown = false;
    } else if (auto required = syncUpdateRequiredFor(version, SyncEventSource::filesystem)) {
      if (!verdict.refusal) verdict.refusal = required->what();
    } else if (*version < schema::kSyncSchemaVersion) {
      verdict.canReset = true;
    }
  }
  for (const fs::path& node : nodes) printNode(node, *log);

  if (unencryptedLog) {
    std::cout << "verdict: " << schema::SyncCompatibilityException("unencrypted sync log found").what() << "\n";
  } else if (verdict.refusal) {
    std::cout << "verdict: " << *verdict.refusal << "\n";
  } else {
    bool allowed = verdict.canReset && verdict.allVersionsKnown;
    std::cout << "verdict: " << (allowed ? "reset allowed" : "reset not allowed") << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> root;
  std::optional<fs::path> keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--key-file" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (!root && !argument.starts_with("--")) {
      root = argument;
    } else {
      root.reset();
      break;
    }
  }
  if (!root) {
    std::cerr << "usage: sync_folder_check ROOT [--key-file FILE]\n";
    return 2;
  }
  try {
    std::optional<folder::StoredSymmetricKey> key;
    if (keyFile) key = folder::StoredSymmetricKey::fromJson(readRegularFile(*keyFile, folder::kMaxKeyFileBytes));
    return run(*root, key);
  } catch (const std::exception& error) {
    std::cerr << "sync_folder_check: " << error.what() << "\n";
    return 1;
  }
}
