// Asks the backend whether the signed-in account's personal data protection
// was never set up, is half set up, exists, or is in recovery. A small value
// made where it is needed; it keeps nothing between calls. Only a 200 answer
// about the expected principal, of exactly the contract's shape, is used;
// any other status is a PersonalDataAccessCheckFailure with a machine code,
// and transport errors pass through unchanged.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"

namespace qv {

class QuillvaneApiService;

enum class PersonalDataAccessState { notSetUp, setupInProgress, existing, recoveryInProgress };

struct PersonalDataAccessObservation {
  PersonalDataAccessState state = PersonalDataAccessState::notSetUp;
  // Set for setupInProgress only.
  std::optional<std::string> umkKeyId;
  std::optional<std::string> dekId;
  std::optional<std::string> setupRequestId;
  std::optional<std::string> personalDekWrapId;
};

class PersonalDataAccessCheckFailure : public std::runtime_error {
 public:
  PersonalDataAccessCheckFailure(std::string code, int statusCode);

  const std::string& code() const { return code_; }
  int statusCode() const { return statusCode_; }
  // "GET /portal/personal-data-access-state/: HTTP <status>; <code>".
  std::string diagnostic() const;

 private:
  std::string code_;
  int statusCode_;
};

class PersonalDataAccessStateClient {
 public:
  static constexpr const char* kContract = "personal_data_access_state.v1";
  static constexpr const char* kHttpErrorCode = "data_access_http_error";

  PersonalDataAccessStateClient(std::shared_ptr<QuillvaneApiService> api, std::string expectedCanonicalPrincipalId);

  Task<PersonalDataAccessObservation> inspectObservation() const;
  Task<PersonalDataAccessState> inspect() const;

 private:
  std::shared_ptr<QuillvaneApiService> api_;
  std::string expectedCanonicalPrincipalId_;
};

// The failure's diagnostic, or only the error's type name for any other
// error, so that no message text reaches the log.
std::string personalDataAccessDiagnosticForLog(std::exception_ptr error);

}  // namespace qv
