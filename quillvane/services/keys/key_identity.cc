#include "quillvane/services/keys/key_identity.h"

namespace qv::keys {

std::optional<std::string> KeyIdentityContext::memberUserIdFor(const std::string& workspaceId) const {
  const auto found = memberUserIds.find(workspaceId);
  if (found != memberUserIds.end()) return found->second;
  return userId;
}

}  // namespace qv::keys
