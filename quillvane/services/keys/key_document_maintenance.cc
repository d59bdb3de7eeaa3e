// Removing and pruning parts of the key documents, for revocation and for
// clearing keys. Like every change of a document, each runs under the
// document's gate and refuses a document it cannot read.
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"

namespace qv::keys {

using json = nlohmann::ordered_json;

Task<void> EpochKeyManager::removeJsonKeyFromStorage(std::string member, std::string storageKey) {
  SerialGate::Guard guard = co_await documents_.lock(storageKey);
  std::optional<json> document = co_await documents_.read(storageKey);
  if (!document) co_return;
  document->erase(member);
  if (document->empty()) {
    co_await documents_.remove(storageKey);
  } else {
    co_await documents_.write(storageKey, *document);
  }
}

Task<void> EpochKeyManager::removeTeamWrapsFromStorage() {
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  const std::optional<std::string> recoveryText = co_await documents_.readText(kRecoveryWrapsKey);
  json store = co_await readRecoveryWrapStore(documents_, clock_);
  co_await removeJsonKeyFromStorage("tk", kDeviceWrapsKey);
  if (!recoveryText) co_return;
  store["tk"] = json::object();
  co_await writeRecoveryWrapStore(documents_, store);
}

Task<void> EpochKeyManager::removeTeamLatestKidsFromStorage() { return removeJsonKeyFromStorage("tk", kLatestKidsKey); }

Task<void> EpochKeyManager::removeWorkspaceDekWrapsFromStorage() {
  return removeJsonKeyFromStorage("workspace", kDekWrapsKey);
}

Task<void> EpochKeyManager::retainJsonEntriesInStorage(std::set<std::string> idsToKeep, std::string member,
                                                       std::string storageKey,
                                                       std::optional<std::string> recordIdField) {
  try {
    SerialGate::Guard guard = co_await documents_.lock(storageKey);
    std::optional<json> document = co_await documents_.read(storageKey);
    if (!document) co_return;
    const auto found = document->find(member);
    json entries = found != document->end() && found->is_object() ? *found : json::object();
    for (auto entry = entries.begin(); entry != entries.end();) {
      std::optional<std::string> id = entry.key();
      if (recordIdField) id = memberText(entry.value(), *recordIdField);
      if (id && idsToKeep.contains(*id)) {
        ++entry;
      } else {
        entry = entries.erase(entry);
      }
    }
    // The recovery wrap store stays readable only with all its collections.
    if (!entries.empty() || storageKey == kRecoveryWrapsKey) {
      (*document)[member] = std::move(entries);
    } else {
      document->erase(member);
    }
    co_await documents_.write(storageKey, *document);
  } catch (...) {
    log_->warning("Failed to prune " + member + " entries from " + storageKey);
    throw;
  }
}

}  // namespace qv::keys
