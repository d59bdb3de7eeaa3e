// A profile's AI note settings as values, and their stored JSON form: named
// connections (provider, default model, optional API base URL), the default
// connection, writing instructions, note style and the screenshot switch.
// API keys never appear here; they live in secure storage.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/ai_note_provider.h"

namespace qv::ai {

inline constexpr char kAiNoteSettingsKey[] = "quillvane_ai_note_settings_v1";
inline constexpr char kAiNoteApiKeyPrefix[] = "ai_note_api_key_v1_";
inline constexpr char kDefaultAiNoteWritingInstructions[] =
    "Write a concise note grounded in the supplied activity evidence. Use plain language and focus on meaningful "
    "activities. Avoid listing every application or website. Return only the note.";
inline constexpr char kLegacyAiNoteWritingInstructions[] =
    "Write a concise work note describing what I worked on. Use plain language and focus on meaningful tasks. Avoid "
    "listing every application or website. Return only the note.";

// Settings or a connection that break a rule; the message is the sentence
// the user sees.
class AiNoteSettingsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation the settings' present state does not allow.
class AiNoteSettingsStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AiNoteModelSelection {
  std::string connectionId;
  std::string modelId;
  friend bool operator==(const AiNoteModelSelection&, const AiNoteModelSelection&) = default;
};

struct AiNoteNamedConnection {
  std::string id;
  std::string name;
  AiNoteProvider provider = AiNoteProvider::openAi;
  std::string defaultModelId;
  std::optional<std::string> endpoint;

  // Throws AiNoteSettingsFormatError at the first broken rule.
  void validate() const;
  nlohmann::ordered_json toJson() const;
  // Reads leniently, then validates; throws AiNoteSettingsFormatError.
  static AiNoteNamedConnection fromJson(const nlohmann::json& json);
  AiNoteGenerationConnection toGenerationConnection(std::optional<std::string> apiKey, std::string modelId,
                                                    std::string profileId) const;
  friend bool operator==(const AiNoteNamedConnection&, const AiNoteNamedConnection&) = default;
};

// The storage key of a connection's API key; throws AiNoteSettingsFormatError
// ("Invalid connection ID.") for an id the settings would refuse.
std::string aiNoteApiKeyStorageKey(const std::string& connectionId);

class AiNoteSettings {
 public:
  AiNoteSettings() : AiNoteSettings({}, std::nullopt) {}
  // A default that names no connection in the list is dropped.
  AiNoteSettings(std::vector<AiNoteNamedConnection> connections, std::optional<std::string> defaultConnectionId,
                 std::string writingInstructions = kDefaultAiNoteWritingInstructions,
                 AiNoteStyle noteStyle = AiNoteStyle::clientFacingTimesheet, bool includeScreenshots = false);

  const std::vector<AiNoteNamedConnection>& connections() const { return *connections_; }
  const std::optional<std::string>& defaultConnectionId() const { return default_connection_id_; }
  const std::string& writingInstructions() const { return writing_instructions_; }
  AiNoteStyle noteStyle() const { return note_style_; }
  bool includeScreenshots() const { return include_screenshots_; }

  const AiNoteNamedConnection* connectionById(const std::string& id) const;
  const AiNoteNamedConnection* defaultConnection() const;
  std::optional<AiNoteModelSelection> defaultModelSelection() const;

  nlohmann::ordered_json toJson() const;
  // Throws AiNoteSettingsFormatError("Invalid AI note settings.") for a
  // document that is not an object of version 1; invalid or repeated
  // connection elements are skipped.
  static AiNoteSettings fromJson(const nlohmann::json& json);

  friend bool operator==(const AiNoteSettings& a, const AiNoteSettings& b) {
    return a.connections() == b.connections() && a.default_connection_id_ == b.default_connection_id_ &&
           a.writing_instructions_ == b.writing_instructions_ && a.note_style_ == b.note_style_ &&
           a.include_screenshots_ == b.include_screenshots_;
  }

 private:
  std::shared_ptr<const std::vector<AiNoteNamedConnection>> connections_;
  std::optional<std::string> default_connection_id_;
  std::string writing_instructions_;
  AiNoteStyle note_style_;
  bool include_screenshots_;
};

// What a generation needs, read in one go: the settings and the resolved
// connection, none when the selection does not resolve.
struct AiNoteSettingsGenerationSnapshot {
  AiNoteSettings settings;
  std::optional<AiNoteGenerationConnection> connection;
};

}  // namespace qv::ai

template <>
struct std::hash<qv::ai::AiNoteNamedConnection> {
  std::size_t operator()(const qv::ai::AiNoteNamedConnection& c) const noexcept;
};
