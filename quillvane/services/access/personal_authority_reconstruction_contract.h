// The documents of rebuilding missing Personal authority pointers from the
// lineage heads: the client's preflight request, the server's preflight, the
// reconstruction request that embeds it, the server's response with its
// receipt, and the server's error document. Every reader checks a decoded
// object fully (exact members, value forms, digests, bindings) and returns a
// copy, or fails with a crypto::FormatError naming the first failed rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillvane/services/access/contract_documents.h"

namespace qv::access {

inline constexpr const char* kReconstructionPreflightRequestContract =
    "personal_authority_pointer_reconstruction_preflight_request.v1";
inline constexpr const char* kReconstructionPreflightContract = "personal_authority_pointer_reconstruction_preflight.v1";
inline constexpr const char* kReconstructionRequestContract = "personal_authority_pointer_reconstruction_request.v1";
inline constexpr const char* kReconstructionResponseContract = "personal_authority_pointer_reconstruction_response.v1";
inline constexpr const char* kReconstructionReceiptContract = "personal_authority_pointer_reconstruction.v1";
inline constexpr const char* kReconstructionErrorContract = "personal_authority_pointer_reconstruction_error.v1";

Json validatePersonalAuthorityReconstructionPreflightRequest(const Json& document);
Json validatePersonalAuthorityReconstructionPreflight(const Json& preflight, const Json& preflightRequest);
Json validatePersonalAuthorityReconstructionRequest(const Json& document);
Json validatePersonalAuthorityReconstructionResponse(const Json& response, const Json& request);
Json validatePersonalAuthorityReconstructionReceipt(const Json& receipt, const Json& request);
// With `expectedRequestId`, the document's request id must equal it (null
// is then refused).
Json validatePersonalAuthorityReconstructionError(const Json& document,
                                                  const std::optional<std::string>& expectedRequestId = std::nullopt);

// The strict canonical form in this contract's wording, and the digest of a
// document without `member` (empty: the whole document).
Json canonicalPersonalAuthorityReconstructionValue(const Json& value);
crypto::Bytes canonicalPersonalAuthorityReconstructionBytes(const Json& value);
std::string personalAuthorityReconstructionDigest(const Json& document, std::string_view member);

}  // namespace qv::access
