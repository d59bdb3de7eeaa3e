#include "quillvane_schema/encryption/epoch_payload.h"

#include <type_traits>
#include <utility>

#include "quillvane_crypto/errors.h"

namespace qv::schema {
namespace {

// The member's text in `json` (const or not), or null when it is absent or
// null; FormatError for a member of another type.
template <class Json>
auto* textIn(Json& json, const char* member) {
  const auto found = json.find(member);
  using Text = std::conditional_t<std::is_const_v<Json>, const std::string, std::string>;
  if (found == json.end() || found->is_null()) return static_cast<Text*>(nullptr);
  if (!found->is_string()) {
    throw crypto::FormatError(std::string("Invalid epoch payload: \"") + member + "\" is not a text");
  }
  return &found->template get_ref<Text&>();
}

std::string textMember(const nlohmann::json& json, const char* member) {
  const std::string* text = textIn(json, member);
  return text ? *text : std::string();
}

std::string takeTextMember(nlohmann::json& json, const char* member) {
  std::string* text = textIn(json, member);
  return text ? std::move(*text) : std::string();
}

void readExtra(const nlohmann::json& json, EpochPayload& payload) {
  const auto extra = json.find("extra");
  if (extra != json.end() && extra->is_object()) payload.extra = nlohmann::ordered_json(*extra);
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
  readExtra(json, payload);
  return payload;
}

EpochPayload EpochPayload::fromJson(nlohmann::json&& json) {
  EpochPayload payload;
  payload.title = takeTextMember(json, "title");
  payload.body = takeTextMember(json, "body");
  payload.category = takeTextMember(json, "category");
  readExtra(json, payload);
  return payload;
}

}  // namespace qv::schema
