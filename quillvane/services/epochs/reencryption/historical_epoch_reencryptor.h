// How the historical re-encryption worker rewrites Epochs: every Epoch of
// one scope stored under an old data key is moved to a new one, with the
// rewrite's progress published as it goes. The adapter puts the session's
// EpochReencryptionService behind this face.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"

namespace qv::epochs {

class HistoricalEpochReencryptor {
 public:
  virtual ~HistoricalEpochReencryptor() = default;

  // Broadcast; a listener sees the states published after it subscribed.
  virtual EventStream<ReencryptionState>& state() = 0;
  // `scope` is "umk" (private Epochs) or "tk" (the workspace's). True when
  // every selected Epoch was rewritten. `beforeBatch` is awaited before each
  // batch is written; when it fails, the rewrite stops there and fails.
  virtual Task<bool> reencryptEpochs(std::string newDekId, std::string oldDekId, std::string scope,
                                     std::optional<std::string> workspaceId,
                                     std::function<Task<void>()> beforeBatch) = 0;
};

class EpochReencryptionServiceAdapter final : public HistoricalEpochReencryptor {
 public:
  explicit EpochReencryptionServiceAdapter(std::shared_ptr<EpochReencryptionService> service)
      : service_(std::move(service)) {}

  EventStream<ReencryptionState>& state() override { return service_->state(); }
  Task<bool> reencryptEpochs(std::string newDekId, std::string oldDekId, std::string scope,
                             std::optional<std::string> workspaceId,
                             std::function<Task<void>()> beforeBatch) override {
    ReencryptionOptions options;
    options.workspaceId = std::move(workspaceId);
    options.beforeBatch = std::move(beforeBatch);
    return service_->reencryptEpochs(std::move(newDekId), std::move(oldDekId), std::move(scope),
                                     std::move(options));
  }

 private:
  std::shared_ptr<EpochReencryptionService> service_;
};

}  // namespace qv::epochs
