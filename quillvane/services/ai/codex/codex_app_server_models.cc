#include "quillvane/services/ai/codex/codex_app_server_models.h"

#include <set>

namespace qv::ai {

namespace {

std::string textOf(const CodexJson& entry, const char* key) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

CodexAppServerModel CodexAppServerModel::fromJson(const CodexJson& entry) {
  auto hidden = entry.find("hidden");
  return {textOf(entry, "id"), textOf(entry, "model"), textOf(entry, "displayName"),
          hidden != entry.end() && *hidden == true};
}

Task<std::vector<CodexAppServerModel>> readCodexAppServerModels(std::shared_ptr<CodexAppServerSession> session,
                                                                bool includeHidden) {
  std::vector<CodexAppServerModel> models;
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  while (seen.size() < kCodexMaxModelPages) {
    CodexJson params = {{"includeHidden", includeHidden}, {"limit", 100}};
    if (cursor) params["cursor"] = *cursor;
    const CodexJson reply = co_await session->request("model/list", std::move(params));
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_array()) break;
    for (const CodexJson& entry : *data) {
      if (!entry.is_object()) continue;
      CodexAppServerModel model = CodexAppServerModel::fromJson(entry);
      if (!model.id.empty()) models.push_back(std::move(model));
    }
    auto next = reply.find("nextCursor");
    if (next == reply.end() || !next->is_string() || next->get<std::string>().empty()) co_return models;
    if (!seen.insert(next->get<std::string>()).second) break;
    cursor = next->get<std::string>();
  }
  throw AiNoteGenerationException(AiNoteGenerationFailureKind::runtimeUnsupported);
}

}  // namespace qv::ai
