// What the session plugs into the key manager: the refreshes that import a
// missing UMK or team key from the backend, the six data-key wrap callbacks
// over the remote key service, and the data-key prefetch queue. Each is
// optional; without it the manager answers from what it holds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/secret_text.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/enums.h"

namespace qv::keys {

// (recovery secret, recovery password); the automatic refreshes pass neither.
using UmkRefreshCallback = std::function<Task<void>(std::optional<crypto::SecretKey> recoverySecret,
                                                    std::optional<crypto::SecretText> recoveryPassword)>;
using TkRefreshCallback =
    std::function<Task<void>(std::string workspaceId, std::optional<crypto::SecretKey> recoverySecret,
                             std::optional<crypto::SecretText> recoveryPassword)>;

// Callbacks are held by shared pointer: registering the same objects again is
// recognised as no change (and keeps the remembered negative resolutions).
struct DekWrapCallbacks {
  using PersonalWrapFetch = std::function<Task<std::optional<crypto::DekWrapRecord>>(std::string dekId)>;
  using PersonalCandidatesFetch = std::function<Task<std::vector<crypto::DekWrapRecord>>(std::string dekId)>;
  using WorkspaceWrapFetch =
      std::function<Task<std::optional<crypto::DekWrapRecord>>(std::string workspaceId, std::string dekId)>;
  using WorkspaceCandidatesFetch =
      std::function<Task<std::vector<crypto::DekWrapRecord>>(std::string workspaceId, std::string dekId)>;
  // True when the server accepted the wrap.
  using WrapUpload = std::function<Task<bool>(crypto::DekWrapRecord record)>;

  std::shared_ptr<const PersonalWrapFetch> fetchPersonalWrap = {};
  std::shared_ptr<const PersonalCandidatesFetch> fetchPersonalCandidates = {};
  std::shared_ptr<const WorkspaceWrapFetch> fetchWorkspaceWrap = {};
  std::shared_ptr<const WorkspaceCandidatesFetch> fetchWorkspaceCandidates = {};
  std::shared_ptr<const WrapUpload> uploadPersonalWrap = {};
  std::shared_ptr<const WrapUpload> uploadWorkspaceWrap = {};
};

// The parts of the data-key prefetch queue that resolution feeds and asks.
class DekPrefetchPort {
 public:
  virtual ~DekPrefetchPort() = default;
  // sourceUnavailable while the personal source is unavailable, the last
  // failure's status while its retry is not due yet, else none.
  virtual Task<std::optional<crypto::DekResolutionStatus>> deferredPersonalResolutionStatus(std::string dekId) = 0;
  virtual Task<void> recordPersonalResolutionFailure(std::string dekId, crypto::DekResolutionStatus status,
                                                     int priority) = 0;
  virtual Task<bool> enqueueWorkspaceDek(std::string workspaceId, std::string dekId, int priority) = 0;
};

}  // namespace qv::keys
