#include "quillvane/services/access/personal_data_access_state_client.h"

#include <typeinfo>
#include <utility>

#include "base/text/type_name.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_authority_reconstruction_contract.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace data_access_detail {

constexpr const char* kInvalidResponse = "Invalid Data access state response";
constexpr const char* kInvalidSetup = "Invalid unfinished setup response";
constexpr const char* kUnknownState = "Unknown Data access state";

using access::Json;

std::optional<std::string> nullableSetupUuid(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!access::isCanonicalUuid(value)) throw crypto::FormatError(kInvalidSetup);
  return value.get<std::string>();
}

PersonalDataAccessObservation readDataAccessSetupSummary(const Json& setup) {
  if (!setup.is_object()) throw crypto::FormatError(kInvalidSetup);
  const bool short_form = access::exactKeys(setup, {"umk_key_id", "dek_id"});
  const bool long_form = access::exactKeys(setup, {"umk_key_id", "dek_id", "setup_request_id", "personal_dek_wrap_id"});
  if (!short_form && !long_form) throw crypto::FormatError(kInvalidSetup);
  if (!access::isCanonicalUuid(setup["umk_key_id"])) throw crypto::FormatError(kInvalidSetup);
  PersonalDataAccessObservation observation;
  observation.state = PersonalDataAccessState::setupInProgress;
  observation.umkKeyId = setup["umk_key_id"].get<std::string>();
  observation.dekId = nullableSetupUuid(setup["dek_id"]);
  if (long_form) {
    if (!access::isCanonicalUuid(setup["setup_request_id"]) || !access::isCanonicalUuid(setup["personal_dek_wrap_id"])) {
      throw crypto::FormatError(kInvalidSetup);
    }
    observation.setupRequestId = setup["setup_request_id"].get<std::string>();
    observation.personalDekWrapId = setup["personal_dek_wrap_id"].get<std::string>();
  }
  return observation;
}

PersonalDataAccessObservation readDataAccessSuccess(const std::string& body, const std::string& principal) {
  const Json document = Json::parse(body, nullptr, false);
  if (!document.is_object()) throw crypto::FormatError(kInvalidResponse);
  const bool inProgress = document.contains("state") && document["state"] == "setup_in_progress";
  if (document.size() != (inProgress ? 4u : 3u)) throw crypto::FormatError(kInvalidResponse);
  if (!document.contains("contract") || document["contract"] != PersonalDataAccessStateClient::kContract) {
    throw crypto::FormatError(kInvalidResponse);
  }
  if (!document.contains("canonical_principal_id") || !document["canonical_principal_id"].is_string() ||
      document["canonical_principal_id"].get<std::string>() != principal) {
    throw crypto::FormatError(kInvalidResponse);
  }
  if (inProgress) {
    if (!document.contains("setup")) throw crypto::FormatError(kInvalidResponse);
    return readDataAccessSetupSummary(document["setup"]);
  }
  if (!document.contains("state") || !document["state"].is_string()) throw crypto::FormatError(kUnknownState);
  const std::string state = document["state"].get<std::string>();
  PersonalDataAccessObservation observation;
  if (state == "not_set_up") {
    observation.state = PersonalDataAccessState::notSetUp;
  } else if (state == "existing") {
    observation.state = PersonalDataAccessState::existing;
  } else if (state == "recovery_in_progress") {
    observation.state = PersonalDataAccessState::recoveryInProgress;
  } else {
    throw crypto::FormatError(kUnknownState);
  }
  return observation;
}

// The machine code of a refusal: from the reconstruction error document when
// the body is one, else the plain HTTP error code.
std::string dataAccessRefusalCode(const std::string& body) {
  const Json document = Json::parse(body, nullptr, false);
  if (!document.is_object()) return PersonalDataAccessStateClient::kHttpErrorCode;
  try {
    const Json checked = access::validatePersonalAuthorityReconstructionError(document);
    return checked["code"].get<std::string>();
  } catch (const std::exception&) {
    return PersonalDataAccessStateClient::kHttpErrorCode;
  }
}

}  // namespace data_access_detail
using namespace data_access_detail;

PersonalDataAccessCheckFailure::PersonalDataAccessCheckFailure(std::string code, int statusCode)
    : std::runtime_error("Data access state check failed: HTTP " + std::to_string(statusCode) + "; " + code),
      code_(std::move(code)),
      statusCode_(statusCode) {}

std::string PersonalDataAccessCheckFailure::diagnostic() const {
  return std::string("GET ") + access::paths::kPersonalDataAccessState + ": HTTP " + std::to_string(statusCode_) +
         "; " + code_;
}

PersonalDataAccessStateClient::PersonalDataAccessStateClient(std::shared_ptr<QuillvaneApiService> api,
                                                             std::string expectedCanonicalPrincipalId)
    : api_(std::move(api)), expectedCanonicalPrincipalId_(std::move(expectedCanonicalPrincipalId)) {}

Task<PersonalDataAccessObservation> PersonalDataAccessStateClient::inspectObservation() const {
  const HttpResponse response = co_await api_->authenticatedPortalGet(access::paths::kPersonalDataAccessState);
  if (response.status != 200) throw PersonalDataAccessCheckFailure(dataAccessRefusalCode(response.body), response.status);
  co_return readDataAccessSuccess(response.body, expectedCanonicalPrincipalId_);
}

Task<PersonalDataAccessState> PersonalDataAccessStateClient::inspect() const {
  const PersonalDataAccessObservation observation = co_await inspectObservation();
  co_return observation.state;
}

std::string personalDataAccessDiagnosticForLog(std::exception_ptr error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const PersonalDataAccessCheckFailure& failure) {
    return failure.diagnostic();
  } catch (const std::exception& other) {
    return shortTypeName(typeid(other));
  } catch (...) {
    return "unknown";
  }
}

}  // namespace qv
