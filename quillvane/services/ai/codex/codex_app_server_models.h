// The models a signed-in Codex account offers, read page by page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/ai/codex/codex_transport.h"

namespace qv::ai {

struct CodexAppServerModel {
  std::string id;
  std::string model;
  std::string displayName;
  bool hidden = false;

  // Non-string members read as empty.
  static CodexAppServerModel fromJson(const CodexJson& entry);
  // `model`, or `id` when that is empty.
  const std::string& modelId() const { return model.empty() ? id : model; }
  friend bool operator==(const CodexAppServerModel&, const CodexAppServerModel&) = default;
};

inline constexpr std::size_t kCodexMaxModelPages = 100;

// Every page of "model/list"; entries without an id are skipped. A reply
// without a "data" list, a repeated cursor or more than 100 pages is
// runtimeUnsupported; errors of the requests pass through.
Task<std::vector<CodexAppServerModel>> readCodexAppServerModels(std::shared_ptr<CodexAppServerSession> session,
                                                                bool includeHidden = false);

}  // namespace qv::ai
