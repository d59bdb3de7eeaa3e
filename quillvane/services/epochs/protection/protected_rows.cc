#include "quillvane/services/epochs/protection/protected_rows.h"

#include <utility>

#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv::epochs {
namespace {

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

bool isSealed(const EpochEntity& row) {
  return row.isEncrypted && hasText(row.encryptedPayload) && hasText(row.dekId);
}

bool carriesResidue(const EpochEntity& row, bool isDeleted) {
  const bool texts = !row.title.empty() || !row.body.empty() || !row.category.empty();
  const bool projectKeys = hasText(row.projectKey) || hasText(row.projectKeyCanonical);
  return texts || (isDeleted && projectKeys);
}

}  // namespace

bool requiresMigration(const EpochEntity& row, bool isDeleted) {
  return !isSealed(row) || carriesResidue(row, isDeleted);
}

bool requiresEncryption(const EpochEntity& row) { return !isSealed(row); }

bool canScrubWithoutReencryption(const EpochEntity& row, bool isDeleted) {
  return isSealed(row) && carriesResidue(row, isDeleted);
}

bool hasSamePersistedContent(const EpochEntity& a, const EpochEntity& b) { return sameEpochEntity(a, b); }

EpochEntity sealingInput(const EpochEntity& row, const std::string& dekId) {
  EpochEntity plain;
  plain.id = row.id;
  plain.start = row.start;
  plain.end = row.end;
  plain.title = row.title;
  plain.body = row.body;
  plain.category = row.category;
  plain.userId = row.userId;
  plain.visibility = row.visibility;
  plain.workspaceId = row.workspaceId;
  plain.isBillable = row.isBillable;
  plain.isEncrypted = true;
  plain.dekId = dekId;
  return plain;
}

EpochEntity sealedRowToWrite(EpochEntity sealed, const EpochEntity& source) {
  sealed.title = source.title;
  sealed.body = source.body;
  sealed.category = source.category;
  sealed.visibility = source.visibility;
  sealed.workspaceId = source.workspaceId;
  sealed.isBillable = source.isBillable;
  sealed.isEncrypted = true;
  sealed.projectKey.reset();
  sealed.projectKeyCanonical.reset();
  return sealed;
}

Task<std::optional<PreparedKey>> probeDataKey(keys::EpochKeyManager& keyManager, std::string dekId,
                                              std::string visibility, std::optional<std::string> workspaceId,
                                              const Clock& clock) {
  EpochEntity probe;
  probe.id = "";
  probe.start = clock.now();
  probe.isEncrypted = true;
  probe.dekId = dekId;
  probe.visibility = std::move(visibility);
  probe.workspaceId = std::move(workspaceId);
  crypto::DekResolutionResult result = co_await keyManager.resolveDekForEpoch(std::move(probe));
  if (result.status != crypto::DekResolutionStatus::ok || !result.key) co_return std::nullopt;
  PreparedKey prepared{std::move(*result.key), std::move(dekId)};
  co_return prepared;
}

std::string protectionFailureText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace qv::epochs
