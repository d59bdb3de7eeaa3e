#include "quillvane/screens/tracker/tracker_folder_picker.h"

#include <memory>
#include <stdexcept>

#include "quillvane/platform/folder_chooser_client.h"

namespace qv {

namespace {

engine::Messenger* installed_messenger = nullptr;

Task<std::optional<std::filesystem::path>> pickThroughPlugin(platform::FolderChooserOptions options) {
  if (installed_messenger == nullptr) throw std::logic_error("No folder chooser is available.");
  auto client = std::make_unique<platform::FolderChooserClient>(*installed_messenger);
  std::optional<std::string> chosen = co_await client->getDirectoryPath(std::move(options));
  if (!chosen) co_return std::nullopt;
  co_return std::filesystem::path(*chosen);
}

}  // namespace

void setTrackerPlatformMessenger(engine::Messenger* messenger) { installed_messenger = messenger; }

FolderPicker platformFolderPicker() { return platformFolderPicker({}); }

FolderPicker platformFolderPicker(platform::FolderChooserOptions options) {
  return [options] { return pickThroughPlugin(options); };
}

}  // namespace qv
