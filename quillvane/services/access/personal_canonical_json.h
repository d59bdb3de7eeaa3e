// The canonical forms through which the DEK activation and the authority
// reconstruction flows compare their documents: the strict contract form in
// each contract's own wording.
#pragma once

#include <string>

#include "quillvane/services/access/contract_documents.h"

namespace qv::access {

// Fails with "Unsupported activation canonical JSON value." for a real number.
Json canonicalPersonalDekActivationValue(const Json& value);
std::string canonicalPersonalDekActivationJson(const Json& value);

// Fails with "Unsupported reconstruction canonical JSON value.".
std::string canonicalPersonalAuthorityReconstructionJson(const Json& value);

}  // namespace qv::access
