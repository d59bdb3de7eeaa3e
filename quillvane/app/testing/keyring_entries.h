// The application's entries in the session's real keyring, as a test sees
// them through secret-tool. A test reads and clears the entries of its own
// data root's profiles ("profile/<id>/..."), so what it finds and removes is
// what its bundle and harness runs wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

inline constexpr char kKeyringSchema[] = "app.quillvane.Tracker.secrets";

inline std::string keyringCommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, read);
  pclose(pipe);
  return output;
}

// Every key of the application's schema, of all profiles and tests.
inline std::vector<std::string> keyringKeys() {
  std::vector<std::string> keys;
  std::istringstream lines(
      keyringCommandOutput("secret-tool search --all --unlock xdg:schema " + std::string(kKeyringSchema) + " 2>&1"));
  const std::string prefix = "attribute.key = ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) keys.push_back(line.substr(prefix.size()));
  }
  return keys;
}

inline std::optional<std::string> keyringValue(const std::string& key) {
  const std::string command =
      "secret-tool lookup xdg:schema " + std::string(kKeyringSchema) + " key '" + key + "' 2>/dev/null";
  std::string value = keyringCommandOutput(command);
  if (value.empty()) return std::nullopt;
  return value;
}

// Writes `value` under `key` as the application's keyring plugin stores it
// (the key its one attribute), replacing what was there.
inline bool storeKeyringEntry(const std::string& key, const std::string& value) {
  const std::string command = "secret-tool store --label='" + key + "' xdg:schema " + std::string(kKeyringSchema) +
                              " key '" + key + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(value.data(), 1, value.size(), pipe) == value.size();
  return pclose(pipe) == 0 && written;
}

inline bool clearKeyringEntry(const std::string& key) {
  const std::string command = "secret-tool clear xdg:schema " + std::string(kKeyringSchema) + " key '" + key + "'";
  return std::system(command.c_str()) == 0;
}

// The profiles of a data root, by the folders under its "profiles".
inline std::vector<std::string> profileIdsIn(const std::filesystem::path& dataRoot) {
  std::vector<std::string> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dataRoot / "profiles", error)) {
    if (entry.is_directory()) ids.push_back(entry.path().filename().string());
  }
  return ids;
}

// The keys of this data root's profiles only.
inline std::vector<std::string> keyringKeysOf(const std::filesystem::path& dataRoot) {
  std::vector<std::string> own;
  const std::vector<std::string> ids = profileIdsIn(dataRoot);
  for (const std::string& key : keyringKeys()) {
    for (const std::string& id : ids) {
      if (key.rfind("profile/" + id + "/", 0) == 0) {
        own.push_back(key);
        break;
      }
    }
  }
  return own;
}

// The value of this data root's one entry whose key ends with `suffix`.
inline std::optional<std::string> keyringEntryEndingWith(const std::filesystem::path& dataRoot,
                                                         const std::string& suffix) {
  for (const std::string& key : keyringKeysOf(dataRoot)) {
    if (key.ends_with(suffix)) return keyringValue(key);
  }
  return std::nullopt;
}

inline void clearKeyringEntriesOf(const std::filesystem::path& dataRoot) {
  for (const std::string& key : keyringKeysOf(dataRoot)) clearKeyringEntry(key);
}

}  // namespace qv::test
