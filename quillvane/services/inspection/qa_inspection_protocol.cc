#include "quillvane/services/inspection/qa_inspection_protocol.h"

#include <set>
#include <string>

namespace qv {

namespace {

using Json = nlohmann::ordered_json;

std::string errorLine(const std::string& type, const std::string& message) {
  Json answer = Json::object();
  answer["schema"] = 1;
  answer["ok"] = false;
  Json error = Json::object();
  error["type"] = type;
  error["message"] = message;
  answer["error"] = std::move(error);
  return answer.dump() + "\n";
}

}  // namespace

bool isValidInspectionRequest(std::string_view line, std::size_t bytesAfterNewline) {
  if (bytesAfterNewline != 0) return false;
  // The parser takes a NUL byte for the end of its input and would ignore
  // whatever follows; JSON text never holds one.
  if (line.find('\0') != std::string_view::npos) return false;
  // It also keeps the last of repeated members: count them as they come.
  std::set<std::string> keys;
  bool repeated = false;
  nlohmann::json::parser_callback_t noteKeys = [&keys, &repeated](int depth, nlohmann::json::parse_event_t event,
                                                                  nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // The parser refuses malformed UTF-8 as well as malformed JSON.
  const nlohmann::json request = nlohmann::json::parse(line, noteKeys, false);
  if (repeated) return false;
  if (request.is_discarded() || !request.is_object() || request.size() != 2) return false;
  const auto op = request.find("op");
  const auto schema = request.find("schema");
  if (op == request.end() || schema == request.end()) return false;
  return op->is_string() && op->get_ref<const std::string&>() == "snapshot" && schema->is_number() && *schema == 1;
}

std::string inspectionSuccessLine(const nlohmann::ordered_json& snapshot) {
  Json answer = Json::object();
  answer["schema"] = 1;
  answer["ok"] = true;
  for (const auto& [key, value] : snapshot.items()) answer[key] = value;
  return answer.dump() + "\n";
}

std::string invalidRequestLine() { return errorLine("invalid_request", "Expected exactly snapshot schema 1."); }

std::string sessionTransitionLine() { return errorLine("session_transition", "Session changed during observation."); }

std::string observationFailedLine(const std::string& failureTypeName) {
  return errorLine("observation_failed", failureTypeName);
}

}  // namespace qv
