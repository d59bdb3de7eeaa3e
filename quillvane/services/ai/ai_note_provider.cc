#include "quillvane/services/ai/ai_note_provider.h"

#include <array>

namespace qv::ai {

namespace {

constexpr std::array<AiNoteProvider, 4> kProviders = {AiNoteProvider::openAi, AiNoteProvider::anthropic,
                                                      AiNoteProvider::openAiCompatible,
                                                      AiNoteProvider::codexSubscription};

}  // namespace

std::string_view storedName(AiNoteProvider provider) {
  switch (provider) {
    case AiNoteProvider::openAi: return "openAi";
    case AiNoteProvider::anthropic: return "anthropic";
    case AiNoteProvider::openAiCompatible: return "openAiCompatible";
    case AiNoteProvider::codexSubscription: return "codexSubscription";
  }
  return "openAi";
}

std::string_view storedName(AiNoteStyle style) {
  return style == AiNoteStyle::activitySummary ? "activitySummary" : "clientFacingTimesheet";
}

std::optional<AiNoteProvider> aiNoteProviderFromStoredName(std::string_view name) {
  for (AiNoteProvider provider : kProviders) {
    if (storedName(provider) == name) return provider;
  }
  return std::nullopt;
}

std::string toString(AiNoteProvider provider) { return "AiNoteProvider." + std::string(storedName(provider)); }

std::string toString(AiNoteStyle style) { return "AiNoteStyle." + std::string(storedName(style)); }

std::string_view label(AiNoteStyle style) {
  return style == AiNoteStyle::activitySummary ? "Neutral activity summary" : "Work-focused";
}

}  // namespace qv::ai
