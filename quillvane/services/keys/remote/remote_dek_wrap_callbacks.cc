#include "quillvane/services/keys/remote/remote_dek_wrap_callbacks.h"

#include <string>
#include <utility>

namespace qv::keys {

DekWrapCallbacks remoteDekWrapCallbacks(std::shared_ptr<KeyWrapRemoteService> remote) {
  using Callbacks = DekWrapCallbacks;
  Callbacks callbacks;
  callbacks.fetchPersonalCandidates = std::make_shared<const Callbacks::PersonalCandidatesFetch>(
      [remote](std::string dekId) { return remote->fetchPersonalDekWrapCandidates(std::move(dekId)); });
  callbacks.fetchPersonalWrap = std::make_shared<const Callbacks::PersonalWrapFetch>(
      [remote](std::string dekId) { return remote->fetchPersonalDekWrap(std::move(dekId)); });
  callbacks.uploadPersonalWrap = std::make_shared<const Callbacks::WrapUpload>(
      [remote](crypto::DekWrapRecord record) { return remote->uploadPersonalDekWrap(std::move(record)); });
  callbacks.fetchWorkspaceCandidates =
      std::make_shared<const Callbacks::WorkspaceCandidatesFetch>([remote](std::string workspaceId, std::string dekId) {
        return remote->fetchWorkspaceDekWrapCandidates(std::move(workspaceId), std::move(dekId));
      });
  callbacks.fetchWorkspaceWrap =
      std::make_shared<const Callbacks::WorkspaceWrapFetch>([remote](std::string workspaceId, std::string dekId) {
        return remote->fetchWorkspaceDekWrap(std::move(workspaceId), std::move(dekId));
      });
  callbacks.uploadWorkspaceWrap = std::make_shared<const Callbacks::WrapUpload>(
      [remote](crypto::DekWrapRecord record) { return remote->uploadWorkspaceDekWrap(std::move(record)); });
  return callbacks;
}

}  // namespace qv::keys
