// Asks the user for a folder through the desktop's native chooser, modal over
// the application's window (the file chooser plugin).
#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"
#include "engine/channel.h"
#include "quillvane/platform/platform_channel.h"

namespace qv::platform {

struct FolderChooserOptions {
  std::optional<std::string> title;
  std::optional<std::string> initialDirectory;
  std::optional<std::string> confirmButtonText;
};

class FolderChooserClient {
 public:
  explicit FolderChooserClient(engine::Messenger& messenger);

  // The chosen folder's path, or no value when the user cancelled.
  Task<std::optional<std::string>> getDirectoryPath(FolderChooserOptions options = {});

 private:
  PlatformChannel channel_;
};

}  // namespace qv::platform
