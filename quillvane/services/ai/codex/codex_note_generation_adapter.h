// The back end of connections that write notes through the user's ChatGPT
// subscription: the process-wide Codex service.
#pragma once

#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"

namespace qv::ai {

class CodexAppServerAiNoteGenerationAdapter final : public AiNoteGenerationAdapter {
 public:
  explicit CodexAppServerAiNoteGenerationAdapter(CodexAppServerService& service = CodexAppServerService::shared())
      : service_(service) {}

  std::unique_ptr<AiNoteGenerationStream> generate(const AiNoteGenerationRequest& request,
                                                   const AiNoteGenerationConnection& connection) override {
    return service_.generate(request, connection);
  }

 private:
  CodexAppServerService& service_;
};

}  // namespace qv::ai
