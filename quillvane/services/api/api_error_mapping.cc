#include "quillvane/services/api/api_error_mapping.h"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quillvane/services/api/api_exceptions.h"

namespace qv {

namespace {

constexpr std::array<const char*, 5> kFieldErrorMembers = {"email", "username", "password", "first_name",
                                                           "last_name"};

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> fieldMessage(const nlohmann::json& value) {
  const nlohmann::json* text = &value;
  if (value.is_array()) {
    if (value.empty()) return std::nullopt;
    text = &value.front();
  }
  if (!text->is_string()) return std::nullopt;
  std::string message = trimmed(text->get<std::string>());
  if (message.empty()) return std::nullopt;
  return message;
}

std::map<std::string, std::string> fieldErrorsOf(const nlohmann::json& body) {
  std::map<std::string, std::string> errors;
  for (const char* member : kFieldErrorMembers) {
    const auto found = body.find(member);
    if (found == body.end()) continue;
    if (auto message = fieldMessage(*found)) errors.emplace(member, std::move(*message));
  }
  return errors;
}

std::exception_ptr plainFailure(int status) {
  return std::make_exception_ptr(
      ApiFailure("Error " + std::to_string(status) + ": " + reasonPhrase(status), nullptr, status));
}

}  // namespace

nlohmann::json decodeJsonBody(const HttpResponse& response) {
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) throw ApiDecodingFailure("The response body is not valid JSON.", nullptr, response.status);
  return body;
}

nlohmann::json decodeJsonObjectBody(const HttpResponse& response) {
  auto body = decodeJsonBody(response);
  if (!body.is_object()) throw ApiDecodingFailure("The response body is not a JSON object.");
  return body;
}

std::exception_ptr handleApiErrorResponse(const HttpResponse& response) {
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded()) return plainFailure(response.status);
  std::optional<std::string> machineCode;
  std::map<std::string, std::string> fieldErrors;
  if (body.is_object()) {
    for (const char* member : {"detail", "message"}) {
      const auto found = body.find(member);
      if (found == body.end()) continue;
      if (!found->is_string()) return plainFailure(response.status);
      break;
    }
    auto code = body.find("machine_code");
    if (code == body.end()) code = body.find("machineCode");
    if (code != body.end() && !code->is_null()) {
      if (!code->is_string()) return plainFailure(response.status);
      machineCode = code->get<std::string>();
    }
    if (response.status == 400) fieldErrors = fieldErrorsOf(body);
  }
  return std::make_exception_ptr(
      ApiException(response.status, std::move(machineCode), response.body, std::move(fieldErrors)));
}

std::exception_ptr formatApiException(const std::string& context, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException&) {
    return error;
  } catch (const std::logic_error&) {
    return std::make_exception_ptr(ApiFailure(context, error));
  } catch (...) {
    return std::make_exception_ptr(ApiFailure(context + ": " + describeFailure(error), error));
  }
}

std::optional<std::string> machineCodeOfBody(const std::string& text) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto code = body.find("machine_code");
  if (code == body.end()) code = body.find("machineCode");
  if (code == body.end() || code->is_null()) return std::nullopt;
  return code->is_string() ? code->get<std::string>() : code->dump();
}

std::optional<std::string> nonEmptyTextMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::string reasonPhrase(int status) {
  static const std::map<int, const char*> kPhrases = {
      {400, "Bad Request"},          {401, "Unauthorized"},
      {402, "Payment Required"},     {403, "Forbidden"},
      {404, "Not Found"},            {405, "Method Not Allowed"},
      {408, "Request Timeout"},      {409, "Conflict"},
      {410, "Gone"},                 {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {423, "Locked"},               {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},          {503, "Service Unavailable"},
      {504, "Gateway Timeout"},      {200, "OK"},
      {201, "Created"},              {204, "No Content"},
      {301, "Moved Permanently"},    {302, "Found"},
      {303, "See Other"},            {304, "Not Modified"},
      {307, "Temporary Redirect"},   {308, "Permanent Redirect"},
  };
  const auto found = kPhrases.find(status);
  return found == kPhrases.end() ? "Unknown" : found->second;
}

}  // namespace qv
