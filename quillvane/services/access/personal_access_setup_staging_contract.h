// The documents of staging a Personal set-up on the account: the request
// built from this device's new key material (the UMK's access-method wrap,
// the UMK key pair, the first Personal DEK wrap) and the server's staging,
// accepted only when every artifact is bound to the request and to the
// signed-in principal. Plain functions; a refused response is a
// crypto::FormatError with the first failed rule's message, material that
// does not fit together a crypto::ArgumentError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv::access {

inline constexpr const char* kSetupStagingRequestContract = "personal_access_setup_staging_request.v1";
inline constexpr const char* kSetupStagingContract = "personal_access_setup_staging.v1";
inline constexpr const char* kSetupStagingMaterialInconsistent = "Personal setup staging material is inconsistent.";
inline constexpr const char* kSetupStagingReadbackMismatch = "Personal setup staging read-back mismatch.";

// The stable id of a set-up's first Personal DEK wrap: UUID v5 of
// "<principal>\n<setup request id>".
std::string personalAccessSetupDekWrapId(const std::string& canonicalPrincipalId, const std::string& setupRequestId);

// The digest of `document` without `member` (empty: the whole document) over
// its strict canonical text.
std::string personalAccessSetupDigest(const Json& document, std::string_view member);

// A validated staging, as the rest of the set-up works with it.
struct PersonalAccessSetupStagingReceipt {
  Json response;  // the whole document, as journaled
  std::string requestId;
  std::string canonicalPrincipalId;
  std::string umkKeyId;
  std::string dekId;
  std::string personalDekWrapId;
  crypto::KeyWrapRecord umkWrap;
  Json umkKeypair;
  crypto::DekWrapRecord personalDekWrap;
};

// `keypair` as the key manager makes it (`umk_key_id`, `public_key`,
// `private_key_wrap`, optionally `alg`).
Json buildPersonalAccessSetupStagingRequest(const std::string& canonicalPrincipalId,
                                            const crypto::DekWrapRecord& dekWrap, const std::string& setupRequestId,
                                            const Json& keypair, const crypto::KeyWrapRecord& umkWrap);

// Without `expectedRequest` another device's staging of this principal passes.
PersonalAccessSetupStagingReceipt validatePersonalAccessSetupStagingResponse(
    const std::string& canonicalPrincipalId, const Json& response, const std::optional<Json>& expectedRequest);

}  // namespace qv::access
