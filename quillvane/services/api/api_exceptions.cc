#include "quillvane/services/api/api_exceptions.h"

#include "base/async/errors.h"
#include "base/http/http_errors.h"
#include "quillvane/services/inspection/runtime_inspection_snapshot.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {

namespace {

std::string textForm(int statusCode, const std::optional<std::string>& machineCode) {
  std::string text = "ApiException: " + std::to_string(statusCode);
  if (machineCode) text += " (" + *machineCode + ")";
  return text;
}

}  // namespace

ApiException::ApiException(int statusCode, std::optional<std::string> machineCode, std::optional<std::string> body,
                           std::map<std::string, std::string> fieldErrors)
    : std::runtime_error(textForm(statusCode, machineCode)),
      status_code_(statusCode),
      machine_code_(std::move(machineCode)),
      body_(std::move(body)),
      field_errors_(std::move(fieldErrors)) {}

bool isTransportFailure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ApiTransportError&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::string describeFailure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return e.what();
  } catch (const ApiFailure& e) {
    return e.what();
  } catch (const ApiTransportError& e) {
    return e.what();
  } catch (const InsecureBackendUrlError& e) {
    return e.what();
  } catch (const HttpError& e) {
    return e.what();
  } catch (const TimeoutError& e) {
    return e.what();
  } catch (const StateError& e) {
    return e.what();
  } catch (const FormatError& e) {
    return e.what();
  } catch (...) {
  }
  return inspectionFailureTypeName(error);
}

}  // namespace qv
