// One-line summaries of the fetched wraps that did not open during an
// import: ids, wrap types and reason codes only, never key material.
#pragma once

#include <string>
#include <vector>

#include "quillvane/services/keys/key_identity.h"

namespace qv::keys {

// The distinct wrap types in first-seen order, joined by ",".
std::string distinctWrapTypes(const std::vector<KeyUnwrapFailure>& failures);
// "count=… wrap_types=… key_ids=… reasons=…" (three key ids, then ",...").
std::string summarizeUmkCandidateFailures(const std::vector<KeyUnwrapFailure>& failures);
// "workspace_id=… count=… tk_key_ids=… wrap_ids=… [recipient_umk_key_ids=…]
// reasons=… [first_error=…]" (three wrap ids, then ",...").
std::string summarizeTkCandidateFailures(const std::string& workspaceId, const std::vector<KeyUnwrapFailure>& failures);

}  // namespace qv::keys
