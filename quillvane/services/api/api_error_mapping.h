// Reading backend answers: JSON bodies, the mapping of an error answer to
// ApiException, and the context wrapping of the account endpoints.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

#include "base/http/http_message.h"

namespace qv {

// The body as JSON; ApiDecodingFailure "The response body is not valid JSON."
// (the body is never quoted).
nlohmann::json decodeJsonBody(const HttpResponse& response);
// The same, and the value must be an object.
nlohmann::json decodeJsonObjectBody(const HttpResponse& response);

// The failure an error answer stands for: ApiException with the status,
// machine code ("machine_code", else "machineCode"), raw body and, for 400,
// the field errors of "email", "username", "password", "first_name" and
// "last_name"; ApiFailure "Error <status>: <reason phrase>" when the body is
// not JSON or its "detail"/"message" or machine code is not text.
std::exception_ptr handleApiErrorResponse(const HttpResponse& response);

// An ApiException unchanged; a programming error (std::logic_error) as
// ApiFailure(context); anything else as ApiFailure(context + ": " + its text).
std::exception_ptr formatApiException(const std::string& context, std::exception_ptr error);

// The standard reason phrase of a status ("Internal Server Error"); "Unknown"
// for one without.
std::string reasonPhrase(int status);

// The machine code of a JSON body ("machine_code", else "machineCode") in
// its text form; none when the body is not a JSON object or has neither.
std::optional<std::string> machineCodeOfBody(const std::string& body);

// The member as a text when it is a non-empty text; none otherwise (also
// when `object` is not an object).
std::optional<std::string> nonEmptyTextMember(const nlohmann::json& object, const char* key);

}  // namespace qv
