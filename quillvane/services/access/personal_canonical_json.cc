#include "quillvane/services/access/personal_canonical_json.h"

namespace qv::access {

Json canonicalPersonalDekActivationValue(const Json& value) {
  return canonicalContractValue(value, kActivationCanonicalWording);
}

std::string canonicalPersonalDekActivationJson(const Json& value) {
  return canonicalContractJson(value, kActivationCanonicalWording);
}

std::string canonicalPersonalAuthorityReconstructionJson(const Json& value) {
  return canonicalContractJson(value, kReconstructionCanonicalWording);
}

}  // namespace qv::access
