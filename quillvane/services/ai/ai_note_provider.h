// The kinds of AI note connection and the note styles, with their stored
// names. A text form ("AiNoteProvider.openAi") is for logs only and never
// stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::ai {

enum class AiNoteProvider { openAi, anthropic, openAiCompatible, codexSubscription };

enum class AiNoteStyle { clientFacingTimesheet, activitySummary };

std::string_view storedName(AiNoteProvider provider);
std::string_view storedName(AiNoteStyle style);
// Exactly one of the four stored names, else none.
std::optional<AiNoteProvider> aiNoteProviderFromStoredName(std::string_view name);
std::string toString(AiNoteProvider provider);
std::string toString(AiNoteStyle style);
// "Work-focused" and "Neutral activity summary".
std::string_view label(AiNoteStyle style);

}  // namespace qv::ai
