// The documents of activating a Personal DEK through the server's
// activation lineage: the device's selection request, the server's
// selection response, the transition request built from the selection, and
// the committed response with its receipt. The four validators check a
// decoded object fully and return a copy, or fail with a crypto::FormatError
// naming the first failed rule; they read nothing but their arguments.
#pragma once

#include <string>
#include <string_view>

#include "quillvane/services/access/contract_documents.h"

namespace qv::access {

inline constexpr const char* kActivationSelectionRequestContract =
    "personal_dek_activation_transition_selection_request.v1";
inline constexpr const char* kActivationSelectionResponseContract =
    "personal_dek_activation_transition_selection_response.v1";
inline constexpr const char* kActivationSelectionContract = "personal_dek_activation_transition_selection.v1";
inline constexpr const char* kActivationRequestContract = "personal_dek_activation_transition_request.v1";
inline constexpr const char* kActivationResponseContract = "personal_dek_activation_transition_response.v1";
inline constexpr const char* kActivationReceiptContract = "personal_dek_activation_transition.v1";
inline constexpr const char* kActivationLineageErrorContract = "personal_dek_activation_lineage_error.v1";

Json validatePersonalDekActivationSelectionRequest(const Json& document);
// `selectionRequest` is a validated selection request.
Json validatePersonalDekActivationSelectionResponse(const Json& response, const Json& selectionRequest);
Json validatePersonalDekActivationRequest(const Json& document);
// `request` is a validated transition request.
Json validatePersonalDekActivationResponse(const Json& response, const Json& request);

// The digest of `document` without `member` (empty: the whole document)
// over its strict canonical text in this contract's wording.
std::string personalDekActivationDigest(const Json& document, std::string_view member);

}  // namespace qv::access
