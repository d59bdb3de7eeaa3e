#include "quillvane/services/epochs/protection/legacy_orphaned_dek_repair_service.h"

#include <set>
#include <utility>

#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/dao/epochs_dao.h"

namespace qv::epochs {

LegacyOrphanedDekRepairService::LegacyOrphanedDekRepairService(LegacyOrphanedDekRepairCollaborators collaborators)
    : with_(std::move(collaborators)) {
  if (!with_.log) with_.log = resolveLoggerOrFallback();
}

Task<std::vector<std::string>> LegacyOrphanedDekRepairService::orphanedDekIds() {
  const std::vector<schema::ContentKey> local = co_await with_.database->contentKeyDao().getLocalPersonalContentKeys();
  std::set<std::string> held;
  for (const schema::ContentKey& key : local) held.insert(key.id);
  const std::vector<std::string> used = co_await schema::readPrivateSealingDekIds(*with_.database);
  std::vector<std::string> orphaned;
  for (const std::string& dekId : used) {
    if (!held.contains(dekId)) orphaned.push_back(dekId);
  }
  co_return orphaned;
}

Task<LegacyOrphanedDekRepairResult> LegacyOrphanedDekRepairService::repair() {
  const std::vector<std::string> orphaned = co_await orphanedDekIds();
  LegacyOrphanedDekRepairResult result;
  result.orphanedDekIds.insert(orphaned.begin(), orphaned.end());
  if (orphaned.empty()) co_return result;
  std::optional<std::string> active;
  if (with_.activePersonalDekIdProvider) active = co_await with_.activePersonalDekIdProvider();
  if (!active || active->empty()) {
    result.status = LegacyOrphanedDekRepairStatus::blocked;
    co_return result;
  }
  for (const std::string& dekId : orphaned) {
    if (dekId == *active) continue;
    const bool moved = co_await with_.reencrypt(dekId, *active);
    if (!moved) {
      result.status = LegacyOrphanedDekRepairStatus::blocked;
      co_return result;
    }
  }
  std::string joined;
  for (const std::string& dekId : orphaned) joined += (joined.empty() ? "" : ",") + dekId;
  with_.log->info("[CRYPTO REPAIR] Re-encrypted orphaned migration DEKs " + joined + " to active DEK " + *active);
  result.status = LegacyOrphanedDekRepairStatus::repaired;
  co_return result;
}

}  // namespace qv::epochs
