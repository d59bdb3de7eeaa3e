// The router both the AI note card and the settings page build: the three
// API providers share one adapter, codexSubscription goes to the process-wide
// Codex service.
#pragma once

#include <memory>

#include "quillvane/services/ai/ai_note_generation.h"

namespace qv::ai {

class CodexAppServerService;

// `apiProvider` may be null while no API-provider back end is given; those
// providers then fail as unconfigured.
std::shared_ptr<AiNoteGenerationAdapterRouter> makeAiNoteGenerationRouter(
    std::shared_ptr<AiNoteGenerationAdapter> apiProvider, CodexAppServerService& codex);

}  // namespace qv::ai
