#include "quillvane/services/ai/ai_note_generation_router.h"

#include "quillvane/services/ai/codex/codex_note_generation_adapter.h"

namespace qv::ai {

std::shared_ptr<AiNoteGenerationAdapterRouter> makeAiNoteGenerationRouter(
    std::shared_ptr<AiNoteGenerationAdapter> apiProvider, CodexAppServerService& codex) {
  AiNoteGenerationAdapterRouter::AdapterMap adapters;
  if (apiProvider) {
    for (AiNoteProvider provider : {AiNoteProvider::openAi, AiNoteProvider::anthropic, AiNoteProvider::openAiCompatible}) {
      adapters.emplace_back(provider, apiProvider);
    }
  }
  adapters.emplace_back(AiNoteProvider::codexSubscription,
                        std::make_shared<CodexAppServerAiNoteGenerationAdapter>(codex));
  return std::make_shared<AiNoteGenerationAdapterRouter>(std::move(adapters));
}

}  // namespace qv::ai
