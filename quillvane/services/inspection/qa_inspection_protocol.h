// The inspection socket's line protocol: which request lines are valid and
// the exact answer lines. Requests are {"op":"snapshot","schema":1} (either
// member order, nothing else); answers are compact JSON ending in a newline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// `line` is what came before the first newline; `bytesAfterNewline` counts
// what followed it in the same request, which makes the request invalid.
bool isValidInspectionRequest(std::string_view line, std::size_t bytesAfterNewline);

// {"schema":1,"ok":true, then the snapshot's members in their order}.
std::string inspectionSuccessLine(const nlohmann::ordered_json& snapshot);
std::string invalidRequestLine();
std::string sessionTransitionLine();
// The message is the failure's type name, never its text.
std::string observationFailedLine(const std::string& failureTypeName);

}  // namespace qv
