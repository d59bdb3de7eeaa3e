#include "quillvane/services/ai/ai_note_settings.h"

#include <algorithm>

#include "quillvane/services/ai/ai_note_endpoint.h"
#include "tracking_contracts/white_space.h"

namespace qv::ai {

namespace {

constexpr char kInvalidSettings[] = "Invalid AI note settings.";

bool isBlank(const std::string& text) { return tracking::trimWhiteSpace(text).empty(); }

bool isValidConnectionId(const std::string& id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string textOr(const nlohmann::json& object, const char* member) {
  const auto found = object.find(member);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> readEndpoint(const nlohmann::json& object) {
  const auto found = object.find("endpoint");
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw AiNoteSettingsFormatError("Invalid endpoint.");
  std::string text = found->get<std::string>();
  if (!isParsableAiNoteUri(text)) throw AiNoteSettingsFormatError("Invalid endpoint.");
  return text;
}

}  // namespace

void AiNoteNamedConnection::validate() const {
  if (!isValidConnectionId(id)) throw AiNoteSettingsFormatError("Invalid connection ID.");
  if (isBlank(name)) throw AiNoteSettingsFormatError("Name is required.");
  if (isBlank(defaultModelId)) throw AiNoteSettingsFormatError("Model ID is required.");
  switch (provider) {
    case AiNoteProvider::openAi:
      if (endpoint && !isValidAiNoteEndpoint(*endpoint)) throw AiNoteSettingsFormatError("Invalid endpoint.");
      break;
    case AiNoteProvider::anthropic:
      if (endpoint) throw AiNoteSettingsFormatError("Anthropic endpoint overrides are unsupported.");
      break;
    case AiNoteProvider::openAiCompatible:
      if (!endpoint || !isValidAiNoteEndpoint(*endpoint)) throw AiNoteSettingsFormatError("A valid endpoint is required.");
      break;
    case AiNoteProvider::codexSubscription:
      if (endpoint) throw AiNoteSettingsFormatError("Codex app-server does not support endpoint overrides.");
      break;
  }
}

nlohmann::ordered_json AiNoteNamedConnection::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id;
  json["name"] = name;
  json["provider"] = std::string(storedName(provider));
  json["default_model_id"] = defaultModelId;
  json["endpoint"] = endpoint ? nlohmann::ordered_json(*endpoint) : nlohmann::ordered_json(nullptr);
  return json;
}

AiNoteNamedConnection AiNoteNamedConnection::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw AiNoteSettingsFormatError("Invalid connection.");
  const auto provider_member = json.find("provider");
  std::optional<AiNoteProvider> provider;
  if (provider_member != json.end() && provider_member->is_string()) {
    provider = aiNoteProviderFromStoredName(provider_member->get<std::string>());
  }
  if (!provider) throw AiNoteSettingsFormatError("Invalid provider.");
  AiNoteNamedConnection connection;
  connection.provider = *provider;
  connection.endpoint = readEndpoint(json);
  connection.id = textOr(json, "id");
  connection.name = textOr(json, "name");
  connection.defaultModelId = textOr(json, "default_model_id");
  connection.validate();
  return connection;
}

AiNoteGenerationConnection AiNoteNamedConnection::toGenerationConnection(std::optional<std::string> apiKey,
                                                                         std::string modelId,
                                                                         std::string profileId) const {
  return AiNoteGenerationConnection{provider, std::move(modelId), std::move(apiKey), endpoint, std::move(profileId)};
}

std::string aiNoteApiKeyStorageKey(const std::string& connectionId) {
  if (!isValidConnectionId(connectionId)) throw AiNoteSettingsFormatError("Invalid connection ID.");
  return kAiNoteApiKeyPrefix + connectionId;
}

AiNoteSettings::AiNoteSettings(std::vector<AiNoteNamedConnection> connections,
                               std::optional<std::string> defaultConnectionId, std::string writingInstructions,
                               AiNoteStyle noteStyle, bool includeScreenshots)
    : connections_(std::make_shared<const std::vector<AiNoteNamedConnection>>(std::move(connections))),
      default_connection_id_(std::move(defaultConnectionId)),
      writing_instructions_(std::move(writingInstructions)),
      note_style_(noteStyle),
      include_screenshots_(includeScreenshots) {
  if (default_connection_id_ && connectionById(*default_connection_id_) == nullptr) default_connection_id_.reset();
}

const AiNoteNamedConnection* AiNoteSettings::connectionById(const std::string& id) const {
  for (const AiNoteNamedConnection& connection : *connections_) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

const AiNoteNamedConnection* AiNoteSettings::defaultConnection() const {
  return default_connection_id_ ? connectionById(*default_connection_id_) : nullptr;
}

std::optional<AiNoteModelSelection> AiNoteSettings::defaultModelSelection() const {
  const AiNoteNamedConnection* connection = defaultConnection();
  if (connection == nullptr) return std::nullopt;
  return AiNoteModelSelection{connection->id, connection->defaultModelId};
}

nlohmann::ordered_json AiNoteSettings::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["version"] = 1;
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  for (const AiNoteNamedConnection& connection : *connections_) connections.push_back(connection.toJson());
  json["connections"] = std::move(connections);
  json["default_connection_id"] =
      default_connection_id_ ? nlohmann::ordered_json(*default_connection_id_) : nlohmann::ordered_json(nullptr);
  json["writing_instructions"] = writing_instructions_;
  json["note_style"] = std::string(storedName(note_style_));
  json["include_screenshots"] = include_screenshots_;
  return json;
}

AiNoteSettings AiNoteSettings::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw AiNoteSettingsFormatError(kInvalidSettings);
  const auto version = json.find("version");
  if (version == json.end() || !version->is_number() || *version != 1) throw AiNoteSettingsFormatError(kInvalidSettings);
  std::vector<AiNoteNamedConnection> connections;
  const auto elements = json.find("connections");
  if (elements != json.end() && elements->is_array()) {
    for (const nlohmann::json& element : *elements) {
      try {
        AiNoteNamedConnection connection = AiNoteNamedConnection::fromJson(element);
        const bool seen = std::any_of(connections.begin(), connections.end(),
                                      [&](const AiNoteNamedConnection& c) { return c.id == connection.id; });
        if (!seen) connections.push_back(std::move(connection));
      } catch (const AiNoteSettingsFormatError&) {
        // One broken element must not cost the user the others.
      }
    }
  }
  const auto default_id = json.find("default_connection_id");
  std::optional<std::string> default_connection;
  if (default_id != json.end() && default_id->is_string()) default_connection = default_id->get<std::string>();
  const auto instructions = json.find("writing_instructions");
  std::string writing = instructions != json.end() && instructions->is_string() ? instructions->get<std::string>()
                                                                                 : kDefaultAiNoteWritingInstructions;
  const auto style = json.find("note_style");
  const bool summary = style != json.end() && style->is_string() && *style == "activitySummary";
  const auto screenshots = json.find("include_screenshots");
  const bool include = screenshots != json.end() && screenshots->is_boolean() && screenshots->get<bool>();
  return AiNoteSettings(std::move(connections), std::move(default_connection), std::move(writing),
                        summary ? AiNoteStyle::activitySummary : AiNoteStyle::clientFacingTimesheet, include);
}

}  // namespace qv::ai

std::size_t std::hash<qv::ai::AiNoteNamedConnection>::operator()(const qv::ai::AiNoteNamedConnection& c) const noexcept {
  std::size_t seed = std::hash<std::string>{}(c.id);
  const auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(c.name));
  mix(static_cast<std::size_t>(c.provider));
  mix(std::hash<std::string>{}(c.defaultModelId));
  mix(c.endpoint ? std::hash<std::string>{}(*c.endpoint) : 0x51ed27);
  return seed;
}
