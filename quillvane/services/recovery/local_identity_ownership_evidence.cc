#include "quillvane/services/recovery/local_identity_ownership_evidence.h"

#include <algorithm>

#include "base/text/utf16_order.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

std::vector<std::string> sortedDistinct(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end(), Utf16Less());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

bool isValidAliasId(std::string_view id) {
  // Only ASCII is allowed, so bytes and UTF-16 code units count alike.
  if (id.empty() || id.size() > 255) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 33 && c <= 126; });
}

LocalIdentityOwnershipEvidence LocalIdentityOwnershipEvidence::fromAliasIds(std::vector<std::string> systemAliasIds,
                                                                            std::vector<std::string> historyAliasIds) {
  LocalIdentityOwnershipEvidence evidence;
  evidence.system_ = sortedDistinct(std::move(systemAliasIds));
  evidence.history_ = sortedDistinct(std::move(historyAliasIds));
  const auto valid = [](const std::string& id) { return isValidAliasId(id); };
  if (!std::all_of(evidence.system_.begin(), evidence.system_.end(), valid) ||
      !std::all_of(evidence.history_.begin(), evidence.history_.end(), valid)) {
    throw crypto::FormatError(kLocalIdentityEvidenceMalformed);
  }
  return evidence;
}

std::vector<std::string> LocalIdentityOwnershipEvidence::nominatedAliasIds() const {
  std::vector<std::string> all = system_;
  all.insert(all.end(), history_.begin(), history_.end());
  return sortedDistinct(std::move(all));
}

}  // namespace qv::recovery
