// Small readers of the key endpoints' answers, shared by the service's files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/http/http_message.h"

namespace qv {

inline bool isSuccess(const HttpResponse& response) { return response.status >= 200 && response.status < 300; }

// The body as JSON; crypto::FormatError when it is not JSON.
nlohmann::ordered_json parseAnswer(const std::string& body);

// Objects compare by keys and values whatever their order, arrays element
// by element, scalars by value.
bool deepEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace qv
