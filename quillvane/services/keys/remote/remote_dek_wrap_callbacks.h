// The key manager's six data-key wrap callbacks over the remote key service:
// the fetches call its wrap reads, the uploads its wrap uploads and give
// whether the server accepted the wrap.
#pragma once

#include <memory>

#include "quillvane/services/keys/key_manager_callbacks.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"

namespace qv::keys {

DekWrapCallbacks remoteDekWrapCallbacks(std::shared_ptr<KeyWrapRemoteService> remote);

}  // namespace qv::keys
