#include "quillvane_schema/encryption/epoch_payload.h"

#include "quillvane_crypto/errors.h"

namespace qv::schema {
namespace {

std::string textMember(const nlohmann::json& json, const char* member) {
  const auto found = json.find(member);
  if (found == json.end() || found->is_null()) return "";
  if (!found->is_string()) {
    throw crypto::FormatError(std::string("Invalid epoch payload: \"") + member + "\" is not a text");
  }
  return found->get<std::string>();
}

}  // namespace

nlohmann::ordered_json EpochPayload::toJson() const {
  nlohmann::ordered_json json;
  json["v"] = 1;
  json["title"] = title;
  json["body"] = body;
  json["category"] = category;
  json["extra"] = extra.is_object() ? extra : nlohmann::ordered_json::object();
  return json;
}

EpochPayload EpochPayload::fromJson(const nlohmann::json& json) {
  EpochPayload payload;
  payload.title = textMember(json, "title");
  payload.body = textMember(json, "body");
  payload.category = textMember(json, "category");
  const auto extra = json.find("extra");
  if (extra != json.end() && extra->is_object()) payload.extra = nlohmann::ordered_json(*extra);
  return payload;
}

}  // namespace qv::schema
