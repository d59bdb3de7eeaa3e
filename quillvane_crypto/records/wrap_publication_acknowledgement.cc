#include "quillvane_crypto/records/wrap_publication_acknowledgement.h"

namespace qv::crypto {

bool WrapPublicationAcknowledgement::confirms(const KeyWrapRecord& record, bool requireReadBack) const {
  if (apiRowId.empty()) return false;
  if (wrapId != record.wrapId || wrapType != record.wrapType || keyId != record.keyId ||
      ciphertext != record.ciphertext) {
    return false;
  }
  if (userId.empty()) return false;
  const std::optional<std::string>& owner = record.ownerId();
  if (owner && !owner->empty() && *owner != userId) return false;
  return requireReadBack ? readBackVerified : true;
}

}  // namespace qv::crypto
